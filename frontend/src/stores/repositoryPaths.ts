// How the page names and compares repository folders. On Linux a path is compared as it is:
// letter case matters and "\" is an ordinary file-name character, as the back end reads it.

/** Trailing "/" removed (the root "/" stays); nothing else changes. */
export function normalizePath(path: string): string {
  let end = path.length;
  while (end > 1 && path[end - 1] === "/") end -= 1;
  return path.slice(0, end);
}

/** Equal keys name the same repository. */
export function pathKey(path: string): string {
  return normalizePath(path);
}

/** The folder's own name; "Unknown" when there is none. */
export function repoDisplayName(path: string | null | undefined): string {
  const segments = normalizePath(path ?? "").split("/");
  return segments[segments.length - 1] || "Unknown";
}
