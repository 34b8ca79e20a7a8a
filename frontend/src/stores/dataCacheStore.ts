// Bounded LRU caches of what the page has read from the back end.
import { create } from "zustand";
import { convertFileSrc } from "@/bridge";
import type { AvatarMap, CachedCommit, ChangedFile, ChangeBlock } from "@/types/contracts";
import { DiffTextDocument } from "@/diff/DiffTextDocument";
import type { DecodedDiff } from "@/diff/decode";
import { toDocumentLineMeta } from "@/diff/lineMeta";
import { LruMap } from "./lruMap";
import { historyKey, parseUncommittedDiffKey } from "./cacheKeys";

export const CACHE_CAPACITIES = {
  fileLists: 50,
  commits: 1000,
  avatarUrls: 500,
  streamableDiffs: 100,
  commitHistories: 50,
} as const;

export type SearchableFile = ChangedFile & { searchText: string };

export type FileListEntry =
  | { status: "loading" }
  | { status: "live"; data: SearchableFile[]; receivedAt: number }
  | { status: "error"; error: string };

export interface TextDiffView {
  view_type: "Text";
  text_buffer: string;
  line_metas: never[];
  metadata: {
    total_text_bytes: number;
    total_lines: number;
    total_additions: number;
    total_deletions: number;
    sorted_change_blocks: ChangeBlock[];
  };
}

export type DiffView =
  | TextDiffView
  | { view_type: "Binary" }
  | { view_type: "BinaryConflict" }
  | { view_type: "LfsPointer"; before_oid: string | null; after_oid: string | null }
  | {
      view_type: "Submodule";
      before_oid: string | null;
      after_oid: string | null;
      is_initialized: boolean;
      has_dirty_workdir: boolean;
      url: string | null;
    };

export type DiffEntry =
  | { status: "loading" }
  | { status: "live"; data: DiffView; document?: DiffTextDocument }
  | { status: "error"; error: string };

export interface AvatarEntry {
  url: string;
}

export interface CommitHistory {
  commitIds: string[];
  nextPageToken: string | null;
  isComplete: boolean;
}

export interface DataCacheState {
  fileLists: LruMap<string, FileListEntry>;
  commits: LruMap<string, CachedCommit>;
  avatarUrls: LruMap<string, AvatarEntry>;
  streamableDiffs: LruMap<string, DiffEntry>;
  commitHistories: LruMap<string, CommitHistory>;

  addFileList(key: string, files: ChangedFile[]): void;
  setFileListLoading(key: string): void;
  setFileListError(key: string, error: string): void;
  getCommit(id: string): CachedCommit | undefined;
  setAvatarUrl(email: string, path: string | null | undefined): void;
  getAvatarUrl(email: string): string | null;
  ingestCommitData(commits: CachedCommit[], avatarMap: AvatarMap): void;
  setCompleteStreamableDiff(key: string, data: DiffView): void;
  setInitialStreamableDiff(key: string, decoded: DecodedDiff): void;
  replaceStreamableDiffContent(key: string, decoded: DecodedDiff): void;
  setStreamableDiffLoading(key: string): void;
  setStreamableDiffError(key: string, error: string): void;
  /** The history of `headOid` as read in the repository at `repo`. */
  setHistory(repo: string | null, headOid: string | null, history: CommitHistory): void;
  getHistory(repo: string | null, headOid: string | null): CommitHistory | undefined;
  evictDiffsForPaths(paths: Iterable<string>): void;
}

const toAssetUrl = (path: string | null | undefined) => (path ? convertFileSrc(path) : "");

export function withSearchText(files: ChangedFile[]): SearchableFile[] {
  return files.map((f) => ({ ...f, searchText: f.path.toLowerCase() }));
}

/** The live entry of a text diff: the view record plus a document over the decoded payload. */
export function buildTextDiffEntry(decoded: DecodedDiff): DiffEntry {
  const m = decoded.metadata;
  const metadata = {
    total_text_bytes: m.totalTextBytes,
    total_lines: m.totalLines,
    total_additions: m.totalAdditions,
    total_deletions: m.totalDeletions,
    sorted_change_blocks: m.sortedChangeBlocks,
  };
  const document = new DiffTextDocument(decoded.textBytes, decoded.lineMetas.map(toDocumentLineMeta), m);
  return { status: "live", data: { view_type: "Text", text_buffer: "", line_metas: [], metadata }, document };
}

export const createEmptyCaches = () => ({
  fileLists: LruMap.create<string, FileListEntry>(CACHE_CAPACITIES.fileLists),
  commits: LruMap.create<string, CachedCommit>(CACHE_CAPACITIES.commits),
  avatarUrls: LruMap.create<string, AvatarEntry>(CACHE_CAPACITIES.avatarUrls),
  streamableDiffs: LruMap.create<string, DiffEntry>(CACHE_CAPACITIES.streamableDiffs),
  commitHistories: LruMap.create<string, CommitHistory>(CACHE_CAPACITIES.commitHistories),
});

export const useDataCacheStore = create<DataCacheState>()((set, get) => ({
  ...createEmptyCaches(),

  addFileList: (key, files) =>
    set((s) => ({
      fileLists: s.fileLists.set(key, { status: "live", data: withSearchText(files), receivedAt: Date.now() }),
    })),
  setFileListLoading: (key) => set((s) => ({ fileLists: s.fileLists.set(key, { status: "loading" }) })),
  setFileListError: (key, error) => set((s) => ({ fileLists: s.fileLists.set(key, { status: "error", error }) })),

  getCommit: (id) => get().commits.get(id),

  setAvatarUrl: (email, path) => set((s) => ({ avatarUrls: s.avatarUrls.set(email, { url: toAssetUrl(path) }) })),
  getAvatarUrl: (email) => get().avatarUrls.get(email)?.url ?? null,

  ingestCommitData: (commits, avatarMap) =>
    set((s) => {
      let commitMap = s.commits;
      for (const c of commits) commitMap = commitMap.set(c.id, c);
      let avatars = s.avatarUrls;
      for (const [email, path] of Object.entries(avatarMap ?? {})) avatars = avatars.set(email, { url: toAssetUrl(path) });
      return { commits: commitMap, avatarUrls: avatars };
    }),

  setCompleteStreamableDiff: (key, data) =>
    set((s) => ({ streamableDiffs: s.streamableDiffs.set(key, { status: "live", data }) })),
  setInitialStreamableDiff: (key, decoded) =>
    set((s) => ({ streamableDiffs: s.streamableDiffs.set(key, buildTextDiffEntry(decoded)) })),
  replaceStreamableDiffContent: (key, decoded) =>
    set((s) => ({ streamableDiffs: s.streamableDiffs.set(key, buildTextDiffEntry(decoded)) })),
  setStreamableDiffLoading: (key) =>
    set((s) => ({ streamableDiffs: s.streamableDiffs.set(key, { status: "loading" }) })),
  setStreamableDiffError: (key, error) =>
    set((s) => ({ streamableDiffs: s.streamableDiffs.set(key, { status: "error", error }) })),

  setHistory: (repo, headOid, history) =>
    set((s) => ({ commitHistories: s.commitHistories.set(historyKey(repo, headOid), history) })),
  getHistory: (repo, headOid) => get().commitHistories.get(historyKey(repo, headOid)),

  evictDiffsForPaths: (paths) => {
    const wanted = new Set(paths);
    if (wanted.size === 0) return;
    set((s) => ({
      streamableDiffs: s.streamableDiffs.deleteWhere((key) => {
        const parsed = parseUncommittedDiffKey(key);
        return parsed !== null && wanted.has(parsed.path);
      }),
    }));
  },
}));
