import { describe, expect, it } from "vitest";
import {
  historicalDiffKey,
  historyKey,
  inMemoryDiffKey,
  parseHistoricalDiffKey,
  parseInMemoryDiffKey,
  parseRangeFileListKey,
  parseSplitCommitDiffKey,
  parseSplitCommitFilesKey,
  parseUncommittedDiffKey,
  rangeFileListKey,
  splitCommitDiffKey,
  splitCommitFilesKey,
  uncommittedDiffKey,
} from "./cacheKeys";

const R = "/work/my repo:1";
const S = "%2Fwork%2Fmy%20repo%3A1"; // the repository's part of a key
const A = "a".repeat(40);
const B = "b".repeat(40);

describe("cache key formats", () => {
  it.each([
    [historicalDiffKey(R, A, B, "src/x.ts"), `historical:${S}:${A}:${B}:src/x.ts`],
    [historicalDiffKey(R, null, B, "x"), `historical:${S}:__EMPTY_TREE__:${B}:x`],
    [uncommittedDiffKey(R, A, "x", "h1"), `uncommitted:${S}:${A}:x:h1`],
    [uncommittedDiffKey(R, null, "x", "h1"), `uncommitted:${S}:__UNBORN__:x:h1`],
    [inMemoryDiffKey(R, "CherryPick-abc", "x"), `in-memory:${S}:CherryPick-abc:x`],
    [splitCommitDiffKey(R, B, A, "x"), `split-commit-diff:${S}:${A}:${B}:x`],
    [splitCommitDiffKey(R, B, null, "x"), `split-commit-diff:${S}:__EMPTY_TREE__:${B}:x`],
    [rangeFileListKey(R, A, B), `${S}:${A}:${B}`],
    [rangeFileListKey(R, null, B), `${S}:__EMPTY_TREE__:${B}`],
    [splitCommitFilesKey(R, B, A), `split-commit-files:${S}:${A}:${B}`],
    [historyKey(R, A), `history:${S}:${A}`],
    [historyKey(R, null), `history:${S}:__UNBORN__`],
  ])("%s", (key, expected) => {
    expect(key).toBe(expected);
  });
});

describe("cache key parsers round-trip paths, including paths with ':'", () => {
  const paths = ["src/x.ts", "a:b", "c:", ":lead", "x::y", "dir:1/file:2.txt", ""];

  it.each(paths)("historical %j", (path) => {
    expect(parseHistoricalDiffKey(historicalDiffKey(R, A, B, path))).toEqual({ repository: S, start: A, end: B, path, oldPath: null });
    expect(parseHistoricalDiffKey(historicalDiffKey(R, null, B, path))).toEqual({ repository: S, start: null, end: B, path, oldPath: null });
    // A renamed file's old path, which may hold ':' as well.
    const oldPath = `old:${path}`;
    expect(parseHistoricalDiffKey(historicalDiffKey(R, A, B, path, oldPath))).toEqual({ repository: S, start: A, end: B, path, oldPath });
    expect(historicalDiffKey(R, A, B, path, oldPath)).not.toBe(historicalDiffKey(R, A, B, path));
  });

  it.each(paths)("uncommitted %j", (path) => {
    expect(parseUncommittedDiffKey(uncommittedDiffKey(R, A, path, "h1"))).toEqual({ repository: S, headOid: A, path, contentHash: "h1" });
    expect(parseUncommittedDiffKey(uncommittedDiffKey(R, null, path, "h1"))).toEqual({ repository: S, headOid: null, path, contentHash: "h1" });
  });

  it.each(paths)("split-commit diff %j", (path) => {
    expect(parseSplitCommitDiffKey(splitCommitDiffKey(R, B, A, path))).toEqual({ repository: S, parent: A, commit: B, path });
  });

  it.each(paths)("in-memory %j", (path) => {
    expect(parseInMemoryDiffKey(inMemoryDiffKey(R, "Reorder-xyz", path))).toEqual({ repository: S, opKey: "Reorder-xyz", path });
  });

  it("range and split-commit file-list keys", () => {
    expect(parseRangeFileListKey(rangeFileListKey(R, null, B))).toEqual({ repository: S, start: null, end: B });
    expect(parseSplitCommitFilesKey(splitCommitFilesKey(R, B, null))).toEqual({ repository: S, parent: null, commit: B });
  });
});

describe("cache key parsers refuse foreign keys", () => {
  it.each([
    ["historical with too few parts", parseHistoricalDiffKey, `historical:${S}:${A}:${B}`],
    ["historical with another prefix", parseHistoricalDiffKey, `uncommitted:${A}:x:h`],
    ["uncommitted with too few parts", parseUncommittedDiffKey, `uncommitted:${S}:${A}:x`],
    ["split diff with another prefix", parseSplitCommitDiffKey, `historical:${A}:${B}:x`],
    ["in-memory without a path", parseInMemoryDiffKey, `in-memory:${S}:op`],
    ["in-memory with another prefix", parseInMemoryDiffKey, "historical:op:x"],
    ["range key with four parts", parseRangeFileListKey, `split-commit-files:${S}:${A}:${B}`],
    ["range key without its repository", parseRangeFileListKey, `${A}:${B}`],
    ["split files with five parts", parseSplitCommitFilesKey, `split-commit-files:${S}:${A}:${B}:x`],
    ["split files with another prefix", parseSplitCommitFilesKey, `historical:${A}:${B}`],
  ] as const)("%s", (_label, parse, key) => {
    expect(parse(key)).toBeNull();
  });
});

describe("every key names its repository", () => {
  // Two copies of one repository share every commit id; what one lacks, the other may have.
  const other = "/work/copy";
  it.each([
    ["history", (r: string | null) => historyKey(r, A)],
    ["historical diff", (r: string | null) => historicalDiffKey(r, A, B, "x")],
    ["working-directory diff", (r: string | null) => uncommittedDiffKey(r, A, "x", "h")],
    ["in-memory diff", (r: string | null) => inMemoryDiffKey(r, "op", "x")],
    ["split-commit diff", (r: string | null) => splitCommitDiffKey(r, B, A, "x")],
    ["range file list", (r: string | null) => rangeFileListKey(r, A, B)],
    ["split-commit file list", (r: string | null) => splitCommitFilesKey(r, B, A)],
  ])("%s", (_label, key) => {
    expect(key(R)).not.toBe(key(other));
    expect(key(R)).not.toBe(key(null));
    // A trailing "/" names the same folder.
    expect(key(`${other}/`)).toBe(key(other));
  });
});
