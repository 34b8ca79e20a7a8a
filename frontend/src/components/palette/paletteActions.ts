// The actions that the command palette and the global shortcuts share.
import { fetchFromRemote, openExternalTerminal } from "@/bridge/commands";
import { callCommand, failureMessage } from "@/components/notifications/reportFailure";
import { useAppStateStore } from "@/stores/appStateStore";
import { headOid } from "@/stores/appStateViews";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import { useUiStore, type Pane } from "@/stores/uiStore";
import { requestUndoCommit } from "@/components/undo/undoRequest";

const ui = () => useUiStore.getState();

export function togglePalette(): void {
  ui().setActivePanel(ui().activePanel === "commandPalette" ? "none" : "commandPalette");
}

export function toggleOptions(): void {
  ui().setActivePanel(ui().activePanel === "options" ? "none" : "options");
}

/** Opens the external terminal in the repository; a failure (no terminal program found) is shown as the back end words it. */
export async function openTerminal(): Promise<void> {
  try {
    const result = await openExternalTerminal();
    if (result.success) return;
    console.error("Failed to open terminal:", result.error);
    ui().addNotification(failureMessage(result.error), "error");
  } catch (failure) {
    console.error("Failed to open terminal:", failure);
    ui().addNotification(`Failed to open terminal: ${failureMessage(failure)}`, "error");
  }
}

export async function fetchOrigin(): Promise<void> {
  ui().addNotification("Fetching from remote...", "info");
  await callCommand("Fetch failed:", () => fetchFromRemote());
}

export async function undoLastCommit(): Promise<void> {
  const id = headOid(useAppStateStore.getState().applicationState?.view_model.workspace_head);
  if (!id) {
    ui().addNotification("No commit to undo", "error");
    return;
  }
  await requestUndoCommit(id, { failurePrefix: "Undo failed:", startNote: "Undoing last commit..." });
}

/** Closes the open side panel; with none open, clears the commit selection. */
export function escape(): void {
  if (ui().activePanel !== "none") ui().setActivePanel("none");
  else ui().clearSelection();
}

/** Splits or rewords the one commit selected in exactly one pane. */
export function splitSelectedCommit(): void {
  const { workspace, reference } = ui().selection;
  let pane: Pane;
  if (workspace.length === 1 && reference.length === 0) pane = "workspace";
  else if (reference.length === 1 && workspace.length === 0) pane = "reference";
  else return;
  const commit = useDataCacheStore.getState().commits.peek(ui().selection[pane][0]);
  if (commit) ui().startCommitSplit(commit, pane);
}

export function placeholder(title: string): void {
  ui().addNotification(`"${title}" is not yet implemented`, "info");
}
