// The commit box's suggested title, the intents of a commit and its submission.
import { stageAndCommit } from "@/bridge";
import { callCommand } from "@/components/notifications/reportFailure";
import { conflictOf, strategyName } from "@/components/conflicts/conflictModel";
import type { FileStagingState } from "@/stores/staging";
import { useUiStore, type ConflictStrategy } from "@/stores/uiStore";
import type { ChangedFile, CommitMessage, FileModificationIntent } from "@/types/contracts";
import { commitBlocker } from "./fileListModel";
import { expectCompletion } from "./pendingCompletion";

const VERBS: Record<string, string> = {
  Added: "Create",
  Deleted: "Delete",
  Modified: "Update",
  Renamed: "Rename",
  TypeChanged: "Update",
};
const verbOf = (f: ChangedFile) => VERBS[f.change_type] ?? "Change";
const baseName = (p: string) => p.split(/[/\\]/).pop() ?? p;

export function suggestCommitTitle(staged: ReadonlySet<string>, partial: ReadonlySet<string>, files: readonly ChangedFile[]): string {
  const union = new Set([...staged, ...partial]);
  if (union.size === 0) return "Select files to commit";
  const listed = files.filter((f) => union.has(f.path));
  if (union.size === 1) {
    const f = listed[0];
    return f ? `${verbOf(f)} ${baseName(f.path)}` : "Commit title";
  }
  if (union.size <= 3) return listed.map((f) => baseName(f.path)).join(", ");
  const verbs = new Set(listed.map(verbOf));
  if (verbs.size === 1) return `${[...verbs][0]} ${listed.length} files`;
  return `Update ${union.size} files`;
}

export function buildCommitIntents(
  staged: ReadonlySet<string>,
  partial: ReadonlySet<string>,
  states: ReadonlyMap<string, FileStagingState>,
  files: readonly ChangedFile[],
  strategies: ReadonlyMap<string, ConflictStrategy> = new Map(),
): FileModificationIntent[] {
  const byPath = new Map(files.map((f) => [f.path, f]));
  const out: FileModificationIntent[] = [];
  for (const path of staged) {
    const f = byPath.get(path);
    if (!f) continue;
    // A conflicted file goes in as the side or merged file its resolution names.
    const resolution = conflictOf(f) ? strategyName(strategies.get(path)) : null;
    if (resolution) {
      out.push({ path, old_path: null, action: { type: "AddOrUpdate", source: { type: "ConflictFromIndex", strategy: resolution } } });
      continue;
    }
    out.push(
      f.change_type === "Deleted"
        ? { path, old_path: null, action: { type: "Delete" } }
        : { path, old_path: null, action: { type: "AddOrUpdate", source: { type: "FromWorkspace" } } },
    );
  }
  for (const path of partial) {
    const st = states.get(path);
    const lines = st?.state === "PartiallyStaged" ? [...st.stagedLines] : [];
    out.push({
      path,
      old_path: null,
      action: {
        type: "AddOrUpdate",
        source: { type: "FromPartialStage", staged_lines: lines.map((i) => ({ canonical_line_index: i, old_line_no: 0, new_line_no: 0 })) },
      },
    });
  }
  return out;
}

export function commitMessageOf(title: string, description: string): CommitMessage {
  const body = description.trim();
  return { title: title.trim(), body: body === "" ? null : body };
}

/**
 * Sends the commit. True when it was queued. The message and the line choices stay until the
 * commit's completion report says Success (see pendingCompletion), so a refused or failed
 * commit loses nothing the user typed or chose.
 */
export async function submitCommit(title: string, description: string, files: readonly ChangedFile[]): Promise<boolean> {
  const ui = useUiStore.getState();
  if (title.trim() === "") {
    ui.addNotification("Commit title cannot be empty", "error");
    return false;
  }
  for (const f of files) {
    if (!ui.stagedFiles.has(f.path) && !ui.partiallyStagedFiles.has(f.path)) continue;
    const blocked = commitBlocker(f, ui.conflictResolutionStrategies.get(f.path));
    if (blocked) {
      ui.addNotification(blocked, "error");
      return false;
    }
  }
  const intents = buildCommitIntents(ui.stagedFiles, ui.partiallyStagedFiles, ui.stagingStateByFile, files, ui.conflictResolutionStrategies);
  if (intents.length === 0) {
    ui.addNotification("No files staged for commit", "error");
    return false;
  }
  const done = expectCompletion("StageAndCommit");
  const result = await callCommand("Failed to commit:", () => stageAndCommit(commitMessageOf(title, description), intents));
  if (!result.success) done.cancel();
  return result.success;
}
