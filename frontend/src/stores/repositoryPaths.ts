// How the page names and compares repository folders.

/** Backslashes become "/", and one trailing "/" is removed. */
export function normalizePath(path: string): string {
  const forward = path.replace(/\\/g, "/");
  return forward.endsWith("/") ? forward.slice(0, -1) : forward;
}

/** Equal keys name the same repository. */
export function pathKey(path: string): string {
  return normalizePath(path).toLowerCase();
}

/** The folder's own name; "Unknown" when there is none. */
export function repoDisplayName(path: string | null | undefined): string {
  const segments = normalizePath(path ?? "").split("/");
  return segments[segments.length - 1] || "Unknown";
}
