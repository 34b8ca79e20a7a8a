// Which diff the pane shows: pure choice from the context, the selection and the caches.
import type { ChangedFile } from "@/types/contracts";
import type { DiffTextDocument } from "@/diff/DiffTextDocument";
import type { DiffEntry, DiffView, FileListEntry } from "@/stores/dataCacheStore";
import {
  historicalDiffKey,
  inMemoryDiffKey,
  rangeFileListKey,
  splitCommitDiffKey,
  splitCommitFilesKey,
  uncommittedDiffKey,
} from "@/stores/cacheKeys";
import type { WorkflowContext } from "@/stores/workflowContext";
import type { StagingBasis } from "@/stores/stagingBasis";

export type ViewType = "LoadingSpinner" | "Error" | "EmptyPlaceholder" | "MultiFileAggregate" | "Diff";

export interface DataToRender {
  viewType: ViewType;
  filePath: string | null;
  diffContent: DiffView | null;
  message: string | null;
  isInteractive: boolean;
  activeFileDetails: ChangedFile | null;
  selectedFileDetails: ChangedFile[];
  textDocument: DiffTextDocument | null;
  /** The working file and HEAD the shown diff was made from (working directory only). */
  stagingBasis: StagingBasis | null;
}

export interface Presentation {
  presentationState: "SHOWING_LIVE" | "SHOWING_STALE";
  dataToRender: DataToRender;
}

export const KNOWN_VIEW_TYPES = new Set(["Text", "Binary", "BinaryConflict", "LfsPointer", "Submodule"]);

export interface PresentationInputs {
  context: WorkflowContext;
  selectedFiles: ReadonlySet<string>;
  /** The open repository's path: every cache key names it. */
  repositoryPath: string | null;
  headOid: string | null;
  workingDirectory: ChangedFile[] | null;
  inMemoryConflict: { changed_files: ChangedFile[] } | null;
  diffs: { peek(key: string): DiffEntry | undefined };
  fileLists: { peek(key: string): FileListEntry | undefined };
}

/** The cache key of a single selected path, or null. `file` is its record in the file list. */
export function diffKeyFor(i: PresentationInputs, path: string, file?: ChangedFile): string | null {
  const c = i.context;
  switch (c.type) {
    case "workspace": {
      const file = i.workingDirectory?.find((f) => f.path === path);
      return file && file.content_hash ? uncommittedDiffKey(i.repositoryPath, i.headOid, path, file.content_hash) : null;
    }
    case "historical": {
      // A renamed file is compared with its old path's version.
      const oldPath = file?.change_type === "Renamed" && file.old_path ? file.old_path : null;
      return historicalDiffKey(i.repositoryPath, c.baseOid, c.tipOid, path, oldPath);
    }
    case "split_or_reword_commit":
      return splitCommitDiffKey(i.repositoryPath, c.commitOid, c.parentOid, path);
    case "in_memory_conflict":
      return inMemoryDiffKey(i.repositoryPath, c.opKey, path);
    default:
      return null;
  }
}

export function fileRecordsFor(i: PresentationInputs): ChangedFile[] {
  const c = i.context;
  const live = (key: string) => {
    const e = i.fileLists.peek(key);
    return e?.status === "live" ? e.data : [];
  };
  switch (c.type) {
    case "workspace":
      return i.workingDirectory ?? [];
    case "in_memory_conflict":
      return i.inMemoryConflict?.changed_files ?? [];
    case "historical":
      return live(rangeFileListKey(i.repositoryPath, c.baseOid, c.tipOid));
    case "split_or_reword_commit":
      return live(splitCommitFilesKey(i.repositoryPath, c.commitOid, c.parentOid));
    default:
      return [];
  }
}

const base = (partial: Partial<DataToRender> & Pick<DataToRender, "viewType">): DataToRender => ({
  filePath: null,
  diffContent: null,
  message: null,
  isInteractive: false,
  activeFileDetails: null,
  selectedFileDetails: [],
  textDocument: null,
  stagingBasis: null,
  ...partial,
});

export const SELECT_A_FILE = "Select a file to view its diff.";

/**
 * False for a working-directory diff whose file has since changed: it left the list, its content
 * changed, or HEAD moved (a commit took its lines). Such a diff is not shown any more.
 */
export function stillShowsWorkingFile(view: DataToRender, i: Pick<PresentationInputs, "workingDirectory" | "headOid">): boolean {
  const basis = view.stagingBasis;
  if (!basis || view.filePath === null) return true;
  const file = i.workingDirectory?.find((f) => f.path === view.filePath);
  return file !== undefined && (file.content_hash ?? null) === basis.contentHash && i.headOid === basis.headOid;
}

/**
 * The view for the inputs. `last` is the last remembered view; the result says whether the
 * view is to be remembered.
 */
export function choosePresentation(i: PresentationInputs, last: DataToRender | null): { presentation: Presentation; remember: boolean; key: string | null } {
  const live = (d: DataToRender): Presentation => ({ presentationState: "SHOWING_LIVE", dataToRender: d });
  // The last view stands in, dimmed, while it still shows what is there, or while the same file's
  // newer diff loads in its place.
  const staleOr = (fallback: DataToRender, refreshing: string | null = null): Presentation =>
    last && ((refreshing !== null && last.filePath === refreshing) || stillShowsWorkingFile(last, i))
      ? { presentationState: "SHOWING_STALE", dataToRender: last }
      : live(fallback);
  const records = fileRecordsFor(i);
  const byPath = new Map(records.map((f) => [f.path, f]));
  const selected = [...i.selectedFiles];

  if (selected.length > 1) {
    const details = selected.map((p) => byPath.get(p)).filter((f): f is ChangedFile => !!f);
    return { presentation: live(base({ viewType: "MultiFileAggregate", selectedFileDetails: details })), remember: true, key: null };
  }
  if (selected.length === 0) {
    return { presentation: staleOr(base({ viewType: "EmptyPlaceholder", message: SELECT_A_FILE })), remember: false, key: null };
  }
  const path = selected[0];
  const key = diffKeyFor(i, path, byPath.get(path));
  if (key === null) {
    return { presentation: staleOr(base({ viewType: "EmptyPlaceholder", message: SELECT_A_FILE })), remember: false, key };
  }
  const entry = i.diffs.peek(key);
  if (entry?.status === "error") {
    return { presentation: live(base({ viewType: "Error", message: entry.error, filePath: path })), remember: false, key };
  }
  if (entry?.status === "live") {
    if (entry.data && KNOWN_VIEW_TYPES.has(entry.data.view_type)) {
      const file = byPath.get(path) ?? null;
      const isWorkspace = i.context.type === "workspace";
      const view = base({
        viewType: "Diff",
        filePath: path,
        diffContent: entry.data,
        isInteractive: isWorkspace,
        activeFileDetails: file,
        textDocument: entry.document ?? null,
        stagingBasis: isWorkspace ? { headOid: i.headOid, contentHash: file?.content_hash ?? null } : null,
      });
      return { presentation: live(view), remember: true, key };
    }
    return { presentation: live(base({ viewType: "EmptyPlaceholder", message: "No changes in this file.", filePath: path })), remember: false, key };
  }
  return { presentation: staleOr(base({ viewType: "LoadingSpinner", message: "Loading diff...", filePath: path }), path), remember: false, key };
}
