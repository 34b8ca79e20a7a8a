// Fills the data caches: at most one request per key at a time, answers stored by key.
import {
  getFileListForRange,
  getHistoricalDiff,
  getInMemoryConflictDiff,
  getWorkspaceDiff,
} from "@/bridge";
import type { CommandResult, DiffResponse } from "@/types/contracts";
import { decodeDiffBlob, decodePreviewChunk } from "@/diff/decode";
import {
  UNBORN,
  parseHistoricalDiffKey,
  parseInMemoryDiffKey,
  parseRangeFileListKey,
  parseSplitCommitDiffKey,
  parseSplitCommitFilesKey,
  parseUncommittedDiffKey,
} from "./cacheKeys";
import { useDataCacheStore } from "./dataCacheStore";

let activeFetches = new Map<string, Promise<void>>();

/** Keys with a request out (diffs and file lists share one map). */
export const getActiveFetches = (): ReadonlyMap<string, Promise<void>> => activeFetches;

/** Forgets every request that is out; their answers still update the store when they arrive. */
export function resetActiveFetches(): void {
  activeFetches = new Map();
}

const errorText = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback);

/** Registers `promise` under `key` and drops it when settled, unless a newer request took the key. */
function track(key: string, run: () => Promise<void>): void {
  const map = activeFetches;
  const promise = run()
    .catch((e) => console.error(`[DataFetcher] Request for ${key} failed:`, e))
    .finally(() => {
      if (map.get(key) === promise) map.delete(key);
    });
  map.set(key, promise);
}

function requestForDiffKey(key: string): (() => Promise<CommandResult<DiffResponse>>) | null {
  const historical = parseHistoricalDiffKey(key);
  if (historical && historical.end !== null) {
    return () => getHistoricalDiff(historical.start, historical.end!, historical.path, historical.oldPath);
  }
  const uncommitted = parseUncommittedDiffKey(key);
  if (uncommitted) return () => getWorkspaceDiff(uncommitted.headOid ?? UNBORN, uncommitted.path);
  const split = parseSplitCommitDiffKey(key);
  if (split && split.commit !== null) return () => getHistoricalDiff(split.parent, split.commit!, split.path);
  const inMemory = parseInMemoryDiffKey(key);
  if (inMemory) return () => getInMemoryConflictDiff(inMemory.opKey, inMemory.path);
  return null;
}

export function ensureDiff(key: string): void {
  const store = useDataCacheStore.getState();
  if (activeFetches.has(key)) return;
  const existing = store.streamableDiffs.peek(key);
  if (existing && existing.status !== "error") return;

  const request = requestForDiffKey(key);
  if (!request) {
    console.error("Invalid diff key:", key);
    return;
  }
  store.setStreamableDiffLoading(key);
  track(key, async () => {
    try {
      const result = await request();
      if (result.success) processDiffResponse(key, result.data);
      else useDataCacheStore.getState().setStreamableDiffError(key, `Failed to fetch diff: ${JSON.stringify(result.error)}`);
    } catch (e) {
      useDataCacheStore.getState().setStreamableDiffError(key, errorText(e, "Failed to fetch diff"));
    }
  });
}

/**
 * Stores a diff response under `key`. For a long text diff the preview is stored at once and
 * the returned promise settles when the full payload has replaced it (or failed to).
 */
export function processDiffResponse(key: string, response: DiffResponse): Promise<void> {
  const store = useDataCacheStore.getState();
  switch (response.type) {
    case "Text":
    case "TextConflict": {
      store.setInitialStreamableDiff(key, decodePreviewChunk(response.preview_data, response.metadata));
      return response.resource_url ? fetchFullDiff(key, response.resource_url) : Promise.resolve();
    }
    case "Binary":
    case "BinaryConflict":
      store.setCompleteStreamableDiff(key, { view_type: response.type });
      return Promise.resolve();
    case "LfsPointer":
      store.setCompleteStreamableDiff(key, {
        view_type: "LfsPointer",
        before_oid: response.before_oid ?? null,
        after_oid: response.after_oid ?? null,
      });
      return Promise.resolve();
    case "Submodule":
      store.setCompleteStreamableDiff(key, {
        view_type: "Submodule",
        before_oid: response.before_oid ?? null,
        after_oid: response.after_oid ?? null,
        is_initialized: response.is_initialized,
        has_dirty_workdir: response.has_dirty_workdir,
        url: response.url ?? null,
      });
      return Promise.resolve();
    default: {
      // A kind this page does not know would otherwise leave the entry loading for ever.
      const type = (response as { type?: unknown } | null)?.type;
      store.setStreamableDiffError(key, `Unsupported diff response type: ${String(type)}`);
      return Promise.resolve();
    }
  }
}

async function fetchFullDiff(key: string, url: string): Promise<void> {
  try {
    console.log(`[DataFetcher] Fetching full content from: ${url}`);
    const reply = await fetch(url);
    if (!reply.ok) throw new Error(`Failed to fetch diff content: ${reply.status}`);
    const bytes = new Uint8Array(await reply.arrayBuffer());
    console.log(`[DataFetcher] Received ${bytes.length} bytes from blob store`);
    useDataCacheStore.getState().replaceStreamableDiffContent(key, decodeDiffBlob(bytes));
  } catch (e) {
    console.error(`[DataFetcher] Failed to fetch full diff content: ${errorText(e, String(e))}`);
  }
}

export function ensureFileList(key: string): void {
  const store = useDataCacheStore.getState();
  const entry = store.fileLists.peek(key);
  const active = activeFetches.has(key);
  console.log(
    // The entry's status only: serialising a live list of thousands of files on every call is costly.
    `[ensureFileList] Cache entry: ${entry ? entry.status : "none"} and has key: ${key} and active fetches has key: ${active}`,
  );
  if (active || (entry && entry.status !== "error")) return;

  const split = parseSplitCommitFilesKey(key);
  const range = split ? null : parseRangeFileListKey(key);
  const args = split
    ? split.commit !== null && { start: split.parent, end: split.commit, detectRenames: false }
    : range && range.end !== null && { start: range.start, end: range.end, detectRenames: true };
  if (!args) {
    console.error("Invalid file list key:", key);
    return;
  }
  store.setFileListLoading(key);
  track(key, async () => {
    try {
      const result = await getFileListForRange(args.start, args.end, args.detectRenames);
      if (result.success) {
        console.log(`[DATAFLOW] Fetch success for key: ${key}, data length: ${result.data.length}`);
        useDataCacheStore.getState().addFileList(key, result.data);
      } else {
        useDataCacheStore.getState().setFileListError(key, `Failed to fetch file list: ${JSON.stringify(result.error)}`);
      }
    } catch (e) {
      useDataCacheStore.getState().setFileListError(key, errorText(e, "Failed to fetch file list"));
    }
  });
}
