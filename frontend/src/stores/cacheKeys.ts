// Keys of the page's data caches. Parts are joined by ":"; a missing start or parent commit is
// written EMPTY_TREE, a missing HEAD UNBORN. File paths may themselves contain ":" (legal on
// Linux), so parsers take the fixed fields from both ends and join the middle back as the path.
//
// Every key names the repository its entry was read from: two repositories can share commit ids
// and still answer differently for them (one lacks an object the other has), so an entry read in
// one is never shown for the other. The repository part is its path, percent-encoded (no ":").
import { pathKey } from "./repositoryPaths";

export const EMPTY_TREE = "__EMPTY_TREE__";
export const UNBORN = "__UNBORN__";
export const NO_REPOSITORY = "__NO_REPOSITORY__";

const orEmptyTree = (oid: string | null | undefined) => oid || EMPTY_TREE;
const orUnborn = (oid: string | null | undefined) => oid || UNBORN;
const placeholderToNull = (part: string) => (part === EMPTY_TREE || part === UNBORN ? null : part);

/** The repository part of a key: `repo` is the repository's path, null with none open. */
export const repositoryKeyPart = (repo: string | null | undefined) => (repo ? encodeURIComponent(pathKey(repo)) : NO_REPOSITORY);

/** Parts a path never holds: a renamed file's old path follows its path after this mark. */
const OLD_PATH_MARK = "\u0000";

export const historicalDiffKey = (repo: string | null, start: string | null, end: string, path: string, oldPath: string | null = null) =>
  `historical:${repositoryKeyPart(repo)}:${orEmptyTree(start)}:${end}:${path}${oldPath !== null ? OLD_PATH_MARK + oldPath : ""}`;

export const uncommittedDiffKey = (repo: string | null, headOid: string | null, path: string, contentHash: string | null) =>
  `uncommitted:${repositoryKeyPart(repo)}:${orUnborn(headOid)}:${path}:${contentHash}`;

export const inMemoryDiffKey = (repo: string | null, opKey: string, path: string) => `in-memory:${repositoryKeyPart(repo)}:${opKey}:${path}`;

export const splitCommitDiffKey = (repo: string | null, commit: string, parent: string | null, path: string) =>
  `split-commit-diff:${repositoryKeyPart(repo)}:${orEmptyTree(parent)}:${commit}:${path}`;

export const rangeFileListKey = (repo: string | null, start: string | null, end: string) =>
  `${repositoryKeyPart(repo)}:${orEmptyTree(start)}:${end}`;

export const splitCommitFilesKey = (repo: string | null, commit: string, parent: string | null) =>
  `split-commit-files:${repositoryKeyPart(repo)}:${orEmptyTree(parent)}:${commit}`;

export const historyKey = (repo: string | null, headOid: string | null) => `history:${repositoryKeyPart(repo)}:${orUnborn(headOid)}`;

/**
 * Splits `key` into the repository and `head` - 1 further leading fields, the path and `tail`
 * trailing fields. Null when the key has too few parts or the wrong prefix.
 */
function splitAroundPath(key: string, prefix: string, head: number, tail: number) {
  const parts = key.split(":");
  if (parts.length < 1 + head + 1 + tail || parts[0] !== prefix) return null;
  const repository = parts[1];
  const leading = parts.slice(2, 1 + head).map(placeholderToNull);
  const trailing = parts.slice(parts.length - tail).map(placeholderToNull);
  const path = parts.slice(1 + head, parts.length - tail).join(":");
  return { repository, leading, path, trailing };
}

export function parseHistoricalDiffKey(key: string) {
  const p = splitAroundPath(key, "historical", 3, 0);
  if (!p) return null;
  const mark = p.path.indexOf(OLD_PATH_MARK);
  const path = mark < 0 ? p.path : p.path.slice(0, mark);
  const oldPath = mark < 0 ? null : p.path.slice(mark + OLD_PATH_MARK.length);
  return { repository: p.repository, start: p.leading[0], end: p.leading[1], path, oldPath };
}

export function parseUncommittedDiffKey(key: string) {
  const p = splitAroundPath(key, "uncommitted", 2, 1);
  return p && { repository: p.repository, headOid: p.leading[0], path: p.path, contentHash: p.trailing[0] };
}

export function parseSplitCommitDiffKey(key: string) {
  const p = splitAroundPath(key, "split-commit-diff", 3, 0);
  return p && { repository: p.repository, parent: p.leading[0], commit: p.leading[1], path: p.path };
}

export function parseInMemoryDiffKey(key: string) {
  if (!key.startsWith("in-memory:")) return null;
  const [repository, opKey, ...path] = key.slice("in-memory:".length).split(":");
  if (path.length === 0) return null;
  return { repository, opKey, path: path.join(":") };
}

export function parseRangeFileListKey(key: string) {
  const parts = key.split(":");
  if (parts.length !== 3) return null;
  return { repository: parts[0], start: placeholderToNull(parts[1]), end: placeholderToNull(parts[2]) };
}

export function parseSplitCommitFilesKey(key: string) {
  const parts = key.split(":");
  if (parts.length !== 4 || parts[0] !== "split-commit-files") return null;
  return { repository: parts[1], parent: placeholderToNull(parts[2]), commit: placeholderToNull(parts[3]) };
}
