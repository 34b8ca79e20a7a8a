// Keys of the page's data caches. Parts are joined by ":"; a missing start or parent commit is
// written EMPTY_TREE, a missing HEAD UNBORN. File paths may themselves contain ":" (legal on
// Linux), so parsers take the fixed fields from both ends and join the middle back as the path.

export const EMPTY_TREE = "__EMPTY_TREE__";
export const UNBORN = "__UNBORN__";

const orEmptyTree = (oid: string | null | undefined) => oid || EMPTY_TREE;
const orUnborn = (oid: string | null | undefined) => oid || UNBORN;
const placeholderToNull = (part: string) => (part === EMPTY_TREE || part === UNBORN ? null : part);

/** Parts a path never holds: a renamed file's old path follows its path after this mark. */
const OLD_PATH_MARK = "\u0000";

export const historicalDiffKey = (start: string | null, end: string, path: string, oldPath: string | null = null) =>
  `historical:${orEmptyTree(start)}:${end}:${path}${oldPath !== null ? OLD_PATH_MARK + oldPath : ""}`;

export const uncommittedDiffKey = (headOid: string | null, path: string, contentHash: string | null) =>
  `uncommitted:${orUnborn(headOid)}:${path}:${contentHash}`;

export const inMemoryDiffKey = (opKey: string, path: string) => `in-memory:${opKey}:${path}`;

export const splitCommitDiffKey = (commit: string, parent: string | null, path: string) =>
  `split-commit-diff:${orEmptyTree(parent)}:${commit}:${path}`;

export const rangeFileListKey = (start: string | null, end: string) => `${orEmptyTree(start)}:${end}`;

export const splitCommitFilesKey = (commit: string, parent: string | null) =>
  `split-commit-files:${orEmptyTree(parent)}:${commit}`;

export const historyKey = (headOid: string | null) => `history:${orUnborn(headOid)}`;

/**
 * Splits `key` into `head` leading fields, the path and `tail` trailing fields. Null when the
 * key has too few parts or the wrong prefix.
 */
function splitAroundPath(key: string, prefix: string, head: number, tail: number) {
  const parts = key.split(":");
  if (parts.length < 1 + head + 1 + tail || parts[0] !== prefix) return null;
  const leading = parts.slice(1, 1 + head).map(placeholderToNull);
  const trailing = parts.slice(parts.length - tail).map(placeholderToNull);
  const path = parts.slice(1 + head, parts.length - tail).join(":");
  return { leading, path, trailing };
}

export function parseHistoricalDiffKey(key: string) {
  const p = splitAroundPath(key, "historical", 2, 0);
  if (!p) return null;
  const mark = p.path.indexOf(OLD_PATH_MARK);
  const path = mark < 0 ? p.path : p.path.slice(0, mark);
  const oldPath = mark < 0 ? null : p.path.slice(mark + OLD_PATH_MARK.length);
  return { start: p.leading[0], end: p.leading[1], path, oldPath };
}

export function parseUncommittedDiffKey(key: string) {
  const p = splitAroundPath(key, "uncommitted", 1, 1);
  return p && { headOid: p.leading[0], path: p.path, contentHash: p.trailing[0] };
}

export function parseSplitCommitDiffKey(key: string) {
  const p = splitAroundPath(key, "split-commit-diff", 2, 0);
  return p && { parent: p.leading[0], commit: p.leading[1], path: p.path };
}

export function parseInMemoryDiffKey(key: string) {
  if (!key.startsWith("in-memory:")) return null;
  const rest = key.slice("in-memory:".length);
  const colon = rest.indexOf(":");
  if (colon < 0) return null;
  return { opKey: rest.slice(0, colon), path: rest.slice(colon + 1) };
}

export function parseRangeFileListKey(key: string) {
  const parts = key.split(":");
  if (parts.length !== 2) return null;
  return { start: placeholderToNull(parts[0]), end: placeholderToNull(parts[1]) };
}

export function parseSplitCommitFilesKey(key: string) {
  const parts = key.split(":");
  if (parts.length !== 3 || parts[0] !== "split-commit-files") return null;
  return { parent: placeholderToNull(parts[1]), commit: placeholderToNull(parts[2]) };
}
