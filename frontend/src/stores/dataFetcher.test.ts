import { beforeEach, describe, expect, it, vi } from "vitest";
import type { CommandResult, DiffResponse, TextDiffMetadata } from "@/types/contracts";
import { blobBytes, buildLines, previewBytes, toBase64 } from "@/test-utils/diffFixtures";

vi.mock("@/bridge", () => ({
  getHistoricalDiff: vi.fn(),
  getWorkspaceDiff: vi.fn(),
  getInMemoryConflictDiff: vi.fn(),
  getFileListForRange: vi.fn(),
  getCommitDetails: vi.fn(),
  getAvatarData: vi.fn(),
  convertFileSrc: vi.fn((p: string) => `asset://localhost/${encodeURIComponent(p)}`),
}));

import * as bridge from "@/bridge";
import { createEmptyCaches, useDataCacheStore } from "./dataCacheStore";
import { ensureDiff, ensureFileList, getActiveFetches, processDiffResponse, resetActiveFetches } from "./dataFetcher";
import { historicalDiffKey, inMemoryDiffKey, rangeFileListKey, splitCommitDiffKey, splitCommitFilesKey, uncommittedDiffKey } from "./cacheKeys";

const REPO = "/work/repo";
const mocked = vi.mocked(bridge);
const A = "a".repeat(40);
const B = "b".repeat(40);

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const lines = [
  { text: "@@ -1 +1 @@", type: 3 },
  { text: "gone", type: 2, c_idx: 0, old_ln: 1 },
  { text: "here", type: 1, c_idx: 1, new_ln: 1 },
];
const built = buildLines(lines);
const META: TextDiffMetadata = {
  total_text_bytes: built.text.length,
  total_lines: 3,
  sorted_change_blocks: [{ start_canonical_index: 0, length: 2 }],
  total_additions: 1,
  total_deletions: 1,
};
const textResponse = (resource_url: string | null = null, type: "Text" | "TextConflict" = "Text"): DiffResponse => ({
  type,
  metadata: META,
  preview_data: toBase64(previewBytes(built.records.slice(0, resource_url ? 2 : 3), built.text.slice(0, resource_url ? 15 : undefined))),
  resource_url,
});

const ok = <T,>(data: T): CommandResult<T> => ({ success: true, data });
const entryOf = (key: string) => useDataCacheStore.getState().streamableDiffs.peek(key);
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  vi.clearAllMocks();
  vi.restoreAllMocks();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  useDataCacheStore.setState(createEmptyCaches());
  resetActiveFetches();
});

describe("ensureDiff routes each key to its command", () => {
  it.each([
    ["historical", historicalDiffKey(REPO, A, B, "a:b.txt"), "getHistoricalDiff", [A, B, "a:b.txt", null]],
    ["historical from the empty tree", historicalDiffKey(REPO, null, B, "f"), "getHistoricalDiff", [null, B, "f", null]],
    ["historical of a renamed file", historicalDiffKey(REPO, A, B, "new:name", "old:name"), "getHistoricalDiff", [A, B, "new:name", "old:name"]],
    ["working directory", uncommittedDiffKey(REPO, A, "dir/x:y", "hash"), "getWorkspaceDiff", [A, "dir/x:y"]],
    ["working directory on an unborn branch", uncommittedDiffKey(REPO, null, "f", "hash"), "getWorkspaceDiff", ["__UNBORN__", "f"]],
    ["split commit (parent to commit)", splitCommitDiffKey(REPO, B, A, "f"), "getHistoricalDiff", [A, B, "f"]],
    ["in-memory conflict", inMemoryDiffKey(REPO, "CherryPick-k", "p:q"), "getInMemoryConflictDiff", ["CherryPick-k", "p:q"]],
  ] as const)("%s", async (_label, key, fn, args) => {
    mocked[fn].mockResolvedValue(ok({ type: "Binary" }) as never);
    ensureDiff(key);
    expect(entryOf(key)).toEqual({ status: "loading" });
    expect(mocked[fn]).toHaveBeenCalledWith(...args);
    await settle();
    expect(entryOf(key)).toEqual({ status: "live", data: { view_type: "Binary" } });
    expect(getActiveFetches().has(key)).toBe(false);
  });

  it("logs and drops a key of no known kind without touching the store", () => {
    ensureDiff("nonsense:key");
    expect(console.error).toHaveBeenCalledWith("Invalid diff key:", "nonsense:key");
    expect(entryOf("nonsense:key")).toBeUndefined();
    expect(mocked.getHistoricalDiff).not.toHaveBeenCalled();
  });
});

describe("ensureDiff sends one request per key at a time", () => {
  it("ignores repeated calls while a request is out and once the entry is live", async () => {
    const d = deferred<CommandResult<DiffResponse>>();
    mocked.getHistoricalDiff.mockReturnValue(d.promise);
    const key = historicalDiffKey(REPO, A, B, "f");
    ensureDiff(key);
    ensureDiff(key);
    expect(mocked.getHistoricalDiff).toHaveBeenCalledTimes(1);
    d.resolve(ok({ type: "Binary" }));
    await settle();
    ensureDiff(key);
    expect(mocked.getHistoricalDiff).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a failure value", () => Promise.resolve({ success: false, error: { Generic: "boom" } }), 'Failed to fetch diff: {"Generic":"boom"}'],
    ["an exception", () => Promise.reject(new Error("bridge down")), "bridge down"],
    ["an exception without a message", () => Promise.reject(new Error("")), "Failed to fetch diff"],
  ])("stores an error entry for %s and retries it on the next call", async (_l, impl, text) => {
    mocked.getHistoricalDiff.mockImplementationOnce(impl as never);
    const key = historicalDiffKey(REPO, A, B, "f");
    ensureDiff(key);
    await settle();
    expect(entryOf(key)).toEqual({ status: "error", error: text });
    mocked.getHistoricalDiff.mockResolvedValueOnce(ok({ type: "BinaryConflict" }));
    ensureDiff(key);
    expect(mocked.getHistoricalDiff).toHaveBeenCalledTimes(2);
    await settle();
    expect(entryOf(key)).toMatchObject({ status: "live", data: { view_type: "BinaryConflict" } });
  });

  it("a request forgotten by resetActiveFetches does not unregister a newer one for the same key", async () => {
    const first = deferred<CommandResult<DiffResponse>>();
    const second = deferred<CommandResult<DiffResponse>>();
    mocked.getHistoricalDiff.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const key = historicalDiffKey(REPO, A, B, "f");
    ensureDiff(key);
    resetActiveFetches();
    useDataCacheStore.getState().setStreamableDiffError(key, "stale");
    ensureDiff(key);
    first.resolve(ok({ type: "Binary" }));
    await settle();
    expect(getActiveFetches().has(key)).toBe(true);
    expect(entryOf(key)).toMatchObject({ status: "live" }); // the old answer still lands
    second.resolve(ok({ type: "Binary" }));
    await settle();
    expect(getActiveFetches().has(key)).toBe(false);
  });
});

describe("processDiffResponse", () => {
  it.each([
    [{ type: "Binary" }, { view_type: "Binary" }],
    [{ type: "BinaryConflict" }, { view_type: "BinaryConflict" }],
    [{ type: "LfsPointer", before_oid: null, after_oid: "abc" }, { view_type: "LfsPointer", before_oid: null, after_oid: "abc" }],
    [{ type: "LfsPointer" }, { view_type: "LfsPointer", before_oid: null, after_oid: null }],
    [
      { type: "Submodule", before_oid: A, after_oid: null, is_initialized: true, has_dirty_workdir: false, url: null },
      { view_type: "Submodule", before_oid: A, after_oid: null, is_initialized: true, has_dirty_workdir: false, url: null },
    ],
  ])("stores %j as its view record", async (response, view) => {
    await processDiffResponse("k", response as DiffResponse);
    expect(entryOf("k")).toEqual({ status: "live", data: view });
  });

  it("stores an unknown response type as an error entry instead of leaving it loading", async () => {
    useDataCacheStore.getState().setStreamableDiffLoading("k");
    await processDiffResponse("k", { type: "Hologram" } as unknown as DiffResponse);
    expect(entryOf("k")).toEqual({ status: "error", error: "Unsupported diff response type: Hologram" });
  });

  it.each(["Text", "TextConflict"] as const)("a complete %s response is usable at once and fetches nothing", async (type) => {
    const fetchSpy = vi.fn();
    vi.stubGlobal("fetch", fetchSpy);
    await processDiffResponse("k", textResponse(null, type));
    const entry = entryOf("k");
    expect(entry?.status).toBe("live");
    if (entry?.status !== "live") return;
    expect(entry.data).toEqual({ view_type: "Text", text_buffer: "", line_metas: [], metadata: META });
    expect(entry.document?.getLineContent(2)).toBe("here");
    expect(entry.document?.getLineMeta(1)?.l_type).toBe("Deletion");
    expect(fetchSpy).not.toHaveBeenCalled();
    vi.unstubAllGlobals();
  });

  it("a long diff shows the preview, then the full payload replaces it", async () => {
    const blob = blobBytes(META, built.records, built.text);
    const reply = deferred<Response>();
    const fetchSpy = vi.fn(() => reply.promise);
    vi.stubGlobal("fetch", fetchSpy);
    const done = processDiffResponse("k", textResponse("diff://localhost/blob-1"));
    const preview = entryOf("k");
    expect(preview?.status === "live" && preview.document?.lineMetaCount).toBe(2);
    expect(fetchSpy).toHaveBeenCalledWith("diff://localhost/blob-1");
    reply.resolve(new Response(blob.slice().buffer as ArrayBuffer, { status: 200 }));
    await done;
    const full = entryOf("k");
    expect(full?.status === "live" && full.document?.lineMetaCount).toBe(3);
    expect(full?.status === "live" && full.document?.getLineContent(2)).toBe("here");
    expect(full).not.toBe(preview);
    vi.unstubAllGlobals();
  });

  it.each([
    ["a 404 answer", () => Promise.resolve(new Response("Blob 'x' not found or evicted", { status: 404 })), "Failed to fetch diff content: 404"],
    ["a network failure", () => Promise.reject(new Error("offline")), "offline"],
    ["a corrupt payload", () => Promise.resolve(new Response(new Uint8Array([1, 2, 3]), { status: 200 })), "truncated"],
  ])("%s leaves the preview live and is only logged", async (_l, impl, logged) => {
    vi.stubGlobal("fetch", vi.fn(impl));
    await processDiffResponse("k", textResponse("diff://localhost/blob-2"));
    const entry = entryOf("k");
    expect(entry?.status === "live" && entry.document?.lineMetaCount).toBe(2);
    expect(console.error).toHaveBeenCalledWith(expect.stringContaining("[DataFetcher] Failed to fetch full diff content:"));
    expect(console.error).toHaveBeenCalledWith(expect.stringContaining(logged));
    vi.unstubAllGlobals();
  });

  it("a preview that cannot be decoded becomes an error entry through ensureDiff", async () => {
    mocked.getHistoricalDiff.mockResolvedValue(ok({ ...textResponse(), preview_data: toBase64(new Uint8Array([9, 0, 0, 0])) } as DiffResponse));
    const key = historicalDiffKey(REPO, A, B, "f");
    ensureDiff(key);
    await settle();
    expect(entryOf(key)).toMatchObject({ status: "error", error: expect.stringContaining("truncated") });
  });
});

describe("ensureFileList", () => {
  const file = (path: string) => ({
    path,
    old_path: null,
    change_type: "Modified" as const,
    content_hash: "h",
    conflict_status: { status: "Unconflicted" as const },
    before_size_bytes: 1,
    after_size_bytes: 2,
    is_submodule: false,
  });

  it.each([
    ["a range key detects renames", rangeFileListKey(REPO, A, B), [A, B, true]],
    ["a range from the empty tree", rangeFileListKey(REPO, null, B), [null, B, true]],
    ["a split-commit key does not", splitCommitFilesKey(REPO, B, A), [A, B, false]],
  ] as const)("%s", async (_l, key, args) => {
    mocked.getFileListForRange.mockResolvedValue(ok([file("Src/Main.TS")]));
    ensureFileList(key);
    ensureFileList(key);
    expect(mocked.getFileListForRange).toHaveBeenCalledTimes(1);
    expect(mocked.getFileListForRange).toHaveBeenCalledWith(...args);
    await settle();
    const entry = useDataCacheStore.getState().fileLists.peek(key);
    expect(entry).toMatchObject({ status: "live", data: [{ path: "Src/Main.TS", searchText: "src/main.ts" }] });
    expect(entry?.status === "live" && typeof entry.receivedAt).toBe("number");
  });

  it.each([
    ["a failure value", () => Promise.resolve({ success: false, error: { Git: "bad" } }), 'Failed to fetch file list: {"Git":"bad"}'],
    ["an exception", () => Promise.reject(new Error("x")), "x"],
    ["an exception without a message", () => Promise.reject({}), "Failed to fetch file list"],
  ])("%s becomes an error entry that is retried", async (_l, impl, text) => {
    mocked.getFileListForRange.mockImplementationOnce(impl as never).mockResolvedValueOnce(ok([]));
    const key = rangeFileListKey(REPO, A, B);
    ensureFileList(key);
    await settle();
    expect(useDataCacheStore.getState().fileLists.peek(key)).toEqual({ status: "error", error: text });
    ensureFileList(key);
    expect(mocked.getFileListForRange).toHaveBeenCalledTimes(2);
  });

  it("logs an invalid key and sends nothing", () => {
    ensureFileList("historical:x:y:z");
    expect(console.error).toHaveBeenCalledWith("Invalid file list key:", "historical:x:y:z");
    expect(mocked.getFileListForRange).not.toHaveBeenCalled();
  });
});
