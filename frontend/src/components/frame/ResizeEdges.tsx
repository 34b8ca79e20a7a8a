// The undecorated window has no frame of its own to resize by: thin edges and corners of the
// page hand a press to the window manager's resize.
import { useEffect, useState, type MouseEvent } from "react";
import { appWindow, listen, WINDOW_STATE_EVENT, type ResizeDirection } from "@/bridge/host";
import { callHost } from "@/components/notifications/reportFailure";

const EDGE = 4;
const CORNER = 10;

const EDGES: { direction: ResizeDirection; style: React.CSSProperties; cursor: string }[] = [
  { direction: "North", style: { top: 0, left: CORNER, right: CORNER, height: EDGE }, cursor: "ns-resize" },
  { direction: "South", style: { bottom: 0, left: CORNER, right: CORNER, height: EDGE }, cursor: "ns-resize" },
  { direction: "West", style: { left: 0, top: CORNER, bottom: CORNER, width: EDGE }, cursor: "ew-resize" },
  { direction: "East", style: { right: 0, top: CORNER, bottom: CORNER, width: EDGE }, cursor: "ew-resize" },
  { direction: "NorthWest", style: { top: 0, left: 0, width: CORNER, height: EDGE }, cursor: "nwse-resize" },
  { direction: "NorthEast", style: { top: 0, right: 0, width: CORNER, height: EDGE }, cursor: "nesw-resize" },
  { direction: "SouthWest", style: { bottom: 0, left: 0, width: CORNER, height: EDGE }, cursor: "nesw-resize" },
  { direction: "SouthEast", style: { bottom: 0, right: 0, width: CORNER, height: EDGE }, cursor: "nwse-resize" },
];

function onPress(direction: ResizeDirection) {
  return (e: MouseEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    void callHost("Could not resize the window:", () => appWindow.startResizeDragging(direction));
  };
}

/**
 * Whether the window is maximised: asked at the start and whenever the page's size changes, and
 * told by the host's state event (the page's resize can come before the window manager's state).
 */
function useIsMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    const ask = () =>
      appWindow.isMaximized().then(
        (value) => live && setMaximized(value === true),
        (failure) => console.error("Failed to read the window state:", failure),
      );
    void ask();
    window.addEventListener("resize", ask);
    const stopListening = listen<{ maximized?: boolean }>(WINDOW_STATE_EVENT, (event) => {
      if (live) setMaximized(event.payload?.maximized === true);
    });
    return () => {
      live = false;
      window.removeEventListener("resize", ask);
      void stopListening.then((stop) => stop());
    };
  }, []);
  return maximized;
}

/** A maximised window has no edges to resize by. */
export function ResizeEdges() {
  if (useIsMaximized()) return null;
  return (
    <>
      {EDGES.map(({ direction, style, cursor }) => (
        <div
          key={direction}
          aria-hidden
          data-resize-edge={direction}
          className="fixed z-[60]"
          style={{ ...style, cursor }}
          onMouseDown={onPress(direction)}
        />
      ))}
    </>
  );
}
