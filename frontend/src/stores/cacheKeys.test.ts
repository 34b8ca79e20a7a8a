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

const A = "a".repeat(40);
const B = "b".repeat(40);

describe("cache key formats", () => {
  it.each([
    [historicalDiffKey(A, B, "src/x.ts"), `historical:${A}:${B}:src/x.ts`],
    [historicalDiffKey(null, B, "x"), `historical:__EMPTY_TREE__:${B}:x`],
    [uncommittedDiffKey(A, "x", "h1"), `uncommitted:${A}:x:h1`],
    [uncommittedDiffKey(null, "x", "h1"), "uncommitted:__UNBORN__:x:h1"],
    [inMemoryDiffKey("CherryPick-abc", "x"), "in-memory:CherryPick-abc:x"],
    [splitCommitDiffKey(B, A, "x"), `split-commit-diff:${A}:${B}:x`],
    [splitCommitDiffKey(B, null, "x"), `split-commit-diff:__EMPTY_TREE__:${B}:x`],
    [rangeFileListKey(A, B), `${A}:${B}`],
    [rangeFileListKey(null, B), `__EMPTY_TREE__:${B}`],
    [splitCommitFilesKey(B, A), `split-commit-files:${A}:${B}`],
    [historyKey(A), `history:${A}`],
    [historyKey(null), "history:__UNBORN__"],
  ])("%s", (key, expected) => {
    expect(key).toBe(expected);
  });
});

describe("cache key parsers round-trip paths, including paths with ':'", () => {
  const paths = ["src/x.ts", "a:b", "c:", ":lead", "x::y", "dir:1/file:2.txt", ""];

  it.each(paths)("historical %j", (path) => {
    expect(parseHistoricalDiffKey(historicalDiffKey(A, B, path))).toEqual({ start: A, end: B, path, oldPath: null });
    expect(parseHistoricalDiffKey(historicalDiffKey(null, B, path))).toEqual({ start: null, end: B, path, oldPath: null });
    // A renamed file's old path, which may hold ':' as well.
    const oldPath = `old:${path}`;
    expect(parseHistoricalDiffKey(historicalDiffKey(A, B, path, oldPath))).toEqual({ start: A, end: B, path, oldPath });
    expect(historicalDiffKey(A, B, path, oldPath)).not.toBe(historicalDiffKey(A, B, path));
  });

  it.each(paths)("uncommitted %j", (path) => {
    expect(parseUncommittedDiffKey(uncommittedDiffKey(A, path, "h1"))).toEqual({ headOid: A, path, contentHash: "h1" });
    expect(parseUncommittedDiffKey(uncommittedDiffKey(null, path, "h1"))).toEqual({ headOid: null, path, contentHash: "h1" });
  });

  it.each(paths)("split-commit diff %j", (path) => {
    expect(parseSplitCommitDiffKey(splitCommitDiffKey(B, A, path))).toEqual({ parent: A, commit: B, path });
  });

  it.each(paths)("in-memory %j", (path) => {
    expect(parseInMemoryDiffKey(inMemoryDiffKey("Reorder-xyz", path))).toEqual({ opKey: "Reorder-xyz", path });
  });

  it("range and split-commit file-list keys", () => {
    expect(parseRangeFileListKey(rangeFileListKey(null, B))).toEqual({ start: null, end: B });
    expect(parseSplitCommitFilesKey(splitCommitFilesKey(B, null))).toEqual({ parent: null, commit: B });
  });
});

describe("cache key parsers refuse foreign keys", () => {
  it.each([
    ["historical with too few parts", parseHistoricalDiffKey, `historical:${A}:${B}`],
    ["historical with another prefix", parseHistoricalDiffKey, `uncommitted:${A}:x:h`],
    ["uncommitted with too few parts", parseUncommittedDiffKey, `uncommitted:${A}:x`],
    ["split diff with another prefix", parseSplitCommitDiffKey, `historical:${A}:${B}:x`],
    ["in-memory without a path", parseInMemoryDiffKey, "in-memory:op"],
    ["in-memory with another prefix", parseInMemoryDiffKey, "historical:op:x"],
    ["range key with three parts", parseRangeFileListKey, `split-commit-files:${A}:${B}`],
    ["range key with one part", parseRangeFileListKey, A],
    ["split files with four parts", parseSplitCommitFilesKey, `split-commit-files:${A}:${B}:x`],
    ["split files with another prefix", parseSplitCommitFilesKey, `historical:${A}:${B}`],
  ] as const)("%s", (_label, parse, key) => {
    expect(parse(key)).toBeNull();
  });
});
