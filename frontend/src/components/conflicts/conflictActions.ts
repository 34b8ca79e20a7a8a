// What the conflict panel's buttons send.
import { abortExternalOperation, continueExternalOperation, continueOperation, getCommitDetails } from "@/bridge";
import { callCommand } from "@/components/notifications/reportFailure";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import { useUiStore } from "@/stores/uiStore";
import type { ChangedFile, CommitMessage } from "@/types/contracts";
import { buildDiskResolutionIntents, conflictOf, inMemoryResolutionIntents } from "./conflictModel";

const toastError = (m: string) => useUiStore.getState().addNotification(m, "error");

/** The title and body of the commit being applied, from the cache or one get_commit_details call. */
export async function loadConflictCommitMessage(commitId: string | null | undefined): Promise<CommitMessage | null> {
  if (!commitId) return null;
  const cached = useDataCacheStore.getState().commits.peek(commitId);
  if (cached) return { title: cached.title, body: cached.body ?? null };
  try {
    const result = await getCommitDetails([commitId]);
    if (!result.success || result.data.commits.length === 0) {
      console.error("Failed to load commit details for continue operation", result);
      return null;
    }
    useDataCacheStore.getState().ingestCommitData(result.data.commits, result.data.avatar_map);
    const commit = result.data.commits.find((c) => c.id === commitId) ?? result.data.commits[0];
    return { title: commit.title, body: commit.body ?? null };
  } catch (e) {
    console.error("Failed to load commit details for continue operation", e);
    return null;
  }
}

export const abortPaused = (opKey: string) => callCommand("Failed to abort:", () => continueOperation(opKey, { type: "Abort" }));

export function checkoutConflictToDisk(opKey: string, workingDirectory: ChangedFile[] | null): void {
  if ((workingDirectory?.length ?? 0) > 0) {
    useUiStore.getState().setDirtyWorkspaceContext({ intendedAction: "cherry_pick_checkout", payload: { op_key: opKey } });
    return;
  }
  void callCommand("Failed to check out the conflict:", () => continueOperation(opKey, { type: "CheckoutConflictToDisk" }));
}

export async function continueInMemory(opKey: string, changedFiles: ChangedFile[], commitBeingApplied: string | null): Promise<void> {
  try {
    const strategies = useUiStore.getState().conflictResolutionStrategies;
    const { intents, complete, anyManual } = inMemoryResolutionIntents(changedFiles, strategies);
    if (!complete) return toastError("Please resolve all conflicts before continuing");
    if (anyManual) {
      return toastError(
        'Manual resolution (Merged) is not yet supported for in-memory conflicts. Please use "Checkout to Disk" instead.',
      );
    }
    const message = await loadConflictCommitMessage(commitBeingApplied);
    if (!message) return toastError("Unable to load commit message for conflicted commit. Please try again.");
    await callCommand("Failed to continue:", () =>
      continueOperation(opKey, { type: "ContinueAfterInMemResolution", file_modifications: intents, commit_message: message }),
    );
  } catch (e) {
    console.error("Unexpected error during continue operation:", e);
  }
}

export async function continueOnDisk(opKey: string, workingDirectory: ChangedFile[] | null): Promise<void> {
  try {
    if (!workingDirectory) return;
    const ui = useUiStore.getState();
    const strategies = ui.conflictResolutionStrategies;
    const intents = buildDiskResolutionIntents(workingDirectory, strategies);
    if (workingDirectory.some((f) => conflictOf(f) && (strategies.get(f.path) ?? "none") === "none")) {
      return toastError("Please resolve all conflicts before continuing");
    }
    const { title, description } = ui.workspaceCommitMessage;
    await callCommand("Failed to continue:", () =>
      continueOperation(opKey, {
        type: "ContinueAfterInternalDiskResolution",
        file_modifications: intents,
        commit_message: { title, body: description === "" ? null : description },
      }),
    );
  } catch (e) {
    console.error("Unexpected error during continue operation:", e);
  }
}

export const abortExternal = () => callCommand("Failed to abort:", () => abortExternalOperation());
export const continueExternal = () => callCommand("Failed to continue:", () => continueExternalOperation());
