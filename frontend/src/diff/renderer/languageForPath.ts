// The colouring language of a file, chosen by its name.

const table: [string, string[]][] = [
  ["javascript", ["js", "mjs", "cjs"]],
  ["jsx", ["jsx"]],
  ["typescript", ["ts"]],
  ["tsx", ["tsx"]],
  ["markup", ["html", "htm", "xml", "svg"]],
  ...["css", "scss", "sass", "less", "json", "toml", "zig", "php", "lua", "java", "scala", "groovy", "swift", "dart", "elm", "nim", "sql", "r", "v"].map(
    (x): [string, string[]] => [x, [x]],
  ),
  ["graphql", ["graphql", "gql"]],
  ["yaml", ["yaml", "yml"]],
  ["rust", ["rs"]],
  ["go", ["go"]],
  ["python", ["py"]],
  ["ruby", ["rb"]],
  ["c", ["c", "h"]],
  ["cpp", ["cpp", "cc", "cxx", "hpp"]],
  ["bash", ["sh", "bash", "zsh", "fish"]],
  ["powershell", ["ps1"]],
  ["kotlin", ["kt", "kts"]],
  ["csharp", ["cs"]],
  ["fsharp", ["fs"]],
  ["visual-basic", ["vb"]],
  ["markdown", ["md", "mdx"]],
  ["latex", ["tex"]],
  ["ini", ["ini", "conf", "cfg"]],
  ["docker", ["dockerfile"]],
  ["makefile", ["makefile"]],
  ["haskell", ["haskell", "hs"]],
  ["clojure", ["clj", "cljs"]],
  ["elixir", ["ex", "exs"]],
  ["erlang", ["erl"]],
  ["nasm", ["asm", "s"]],
];

export const EXTENSION_LANGUAGES: ReadonlyMap<string, string> = new Map(
  table.flatMap(([language, extensions]) => extensions.map((ext): [string, string] => [ext, language])),
);

export function languageForPath(path: string): string {
  const name = (path.split(/[/\\]/).pop() ?? "").toLowerCase();
  if (name === "dockerfile" || name.startsWith("dockerfile.")) return "docker";
  if (name === "makefile" || name === "gnumakefile") return "makefile";
  if (name === ".gitignore" || name === ".gitattributes") return "git";
  const dot = name.lastIndexOf(".");
  if (dot < 0) return "plain";
  return EXTENSION_LANGUAGES.get(name.slice(dot + 1)) ?? "plain";
}
