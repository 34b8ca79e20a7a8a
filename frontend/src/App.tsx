export function App() {
  return (
    <main style={{ background: "rgb(17,24,39)", color: "#e5e7eb", height: "100vh" }}>
      <h1>Git Stravel</h1>
    </main>
  );
}
