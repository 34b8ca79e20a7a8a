// Commit drag and drop on plain mouse events: a press arms a drag, motion past both thresholds
// starts it, the window's mouse-up ends it. The drag record lives in the interface store so
// that both panes draw it; only the hook armed by the press acts on motion and release.
import { useCallback, useEffect, useRef } from "react";
import { cherryPickCommits, reorderCommits, squashCommits } from "@/bridge";
import { asBackendError, callCommand } from "@/components/notifications/reportFailure";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import { useUiStore, type Pane } from "@/stores/uiStore";
import type { CachedCommit, CommandResult, CommitMessage } from "@/types/contracts";
import { computeDropTarget, dragThresholdsPassed, overItemAt, parseRowId, zonePane } from "./dragTargets";
import { currentBranchRefNow, hasUncommittedChangesNow, isRemoteTrackingRef, paneBranchRefNow } from "./paneBranch";
import { selectionForPress } from "./selection";

export type SquashState =
  | { isDialogOpen: false }
  | {
      isDialogOpen: true;
      sourceCommits: CachedCommit[];
      targetCommit: CachedCommit;
      onConfirm: (message: CommitMessage) => Promise<CommandResult<null>>;
    };

export const SQUASH_CLOSED: SquashState = { isDialogOpen: false };

/** Applies the press rules of the selection to the stores. */
export function applyPressSelection(pane: Pane, commitId: string, commitIds: string[], event: MouseEvent | React.MouseEvent): void {
  const ui = useUiStore.getState();
  const change = selectionForPress(
    commitId,
    { selected: ui.selection[pane], anchor: ui.selectionAnchor[pane], shownIds: commitIds },
    event,
  );
  if (!change) return;
  ui.selectCommits(pane, change.ids, change.keepOther);
  if (change.anchor !== undefined) ui.setSelectionAnchor(pane, change.anchor);
}

function dropTargetNow(pointerY: number) {
  const s = useUiStore.getState();
  return computeDropTarget({
    isDragging: s.isCustomDragging,
    overItemId: s.overItemId,
    sourcePane: s.dragSourcePane,
    draggedIds: s.draggedCommitIds,
    pointerY,
    rowRect: (id) => document.getElementById(id)?.getBoundingClientRect() ?? null,
    acceptsDrop: (pane) => !isRemoteTrackingRef(paneBranchRefNow(pane)),
  });
}

/** The drop: reads the drag record, ends the drag, then sends what the target asks for. */
export async function performDrop(setSquashState: (state: SquashState) => void): Promise<void> {
  const ui = useUiStore.getState();
  const { isCustomDragging, draggedCommitIds: ids, dragSourcePane: source, dropTarget, overItemId } = ui;
  ui.endDrag();
  if (!isCustomDragging || ids.length === 0 || !source || !dropTarget || dropTarget.id !== overItemId) return;

  const dirtyCurrentBranch = (branch: string) => branch === currentBranchRefNow() && hasUncommittedChangesNow();

  if (dropTarget.type === "reorder-before" || dropTarget.type === "reorder-after" || dropTarget.type === "squash") {
    const row = parseRowId(dropTarget.id);
    if (!row || ids.includes(row.commitId)) return;
    if (dropTarget.type === "squash") {
      if (row.pane !== source) return;
      const cache = useDataCacheStore.getState();
      const targetCommit = cache.getCommit(row.commitId);
      const sourceCommits = ids.map((id) => cache.getCommit(id)).filter((c): c is CachedCommit => c !== undefined);
      if (!targetCommit || sourceCommits.length === 0) return;
      setSquashState({
        isDialogOpen: true,
        sourceCommits,
        targetCommit,
        onConfirm: async (message) => {
          try {
            const result = await squashCommits(
              sourceCommits.map((c) => c.id),
              targetCommit.id,
              message,
            );
            return result.success ? { success: true, data: null } : result;
          } catch (e) {
            console.error("Squash request failed:", e);
            return { success: false, error: asBackendError(e) };
          }
        },
      });
      return;
    }
    const branch = paneBranchRefNow(row.pane);
    if (!branch) {
      console.error("No branch reference found for target pane:", row.pane);
      return;
    }
    const placement = dropTarget.type === "reorder-before" ? "before" : "after";
    if (dirtyCurrentBranch(branch)) {
      useUiStore.getState().setDirtyWorkspaceContext({
        intendedAction: "other",
        payload: { operation: "reorder", commit_ids: ids, target_commit_id: row.commitId, placement, target_branch: branch },
      });
      return;
    }
    await callCommand("Could not reorder the commits:", () => reorderCommits(ids, row.commitId, placement, branch));
    return;
  }

  if (dropTarget.type === "cherry-pick") {
    const target = zonePane(dropTarget.id);
    if (!target || target === source) return;
    const branch = paneBranchRefNow(target);
    if (!branch) return;
    if (dirtyCurrentBranch(branch)) {
      useUiStore.getState().setDirtyWorkspaceContext({
        intendedAction: "other",
        payload: { operation: "cherry_pick", commit_ids: ids, target_branch: branch },
      });
      return;
    }
    await callCommand("Could not cherry-pick the commits:", () => cherryPickCommits(ids, branch));
  }
}

export function useCommitDragAndDrop({
  pane,
  commitIds,
  setSquashState,
}: {
  pane: Pane;
  commitIds: string[];
  setSquashState: (state: SquashState) => void;
}) {
  const armed = useRef(false);
  const press = useRef({ x: 0, y: 0, time: 0 });
  const lastPointer = useRef({ x: 0, y: 0 });
  const shown = useRef(commitIds);
  shown.current = commitIds;
  const setSquash = useRef(setSquashState);
  setSquash.current = setSquashState;
  const isCustomDragging = useUiStore((s) => s.isCustomDragging);

  const handleMouseDown = useCallback(
    (commitId: string, event: React.MouseEvent) => {
      const ui = useUiStore.getState();
      const before = ui.selection[pane];
      applyPressSelection(pane, commitId, shown.current, event);
      if (event.button === 2) return;
      event.preventDefault();
      armed.current = true;
      press.current = { x: event.clientX, y: event.clientY, time: Date.now() };
      ui.armDrag(before.includes(commitId) ? before : [commitId], pane);
    },
    [pane],
  );

  useEffect(() => {
    const onMove = (event: MouseEvent) => {
      if (!armed.current) return;
      const ui = useUiStore.getState();
      if (!ui.isCustomDragging) {
        const p = press.current;
        if (!dragThresholdsPassed(Date.now() - p.time, event.clientX - p.x, event.clientY - p.y)) return;
        ui.startDrag(ui.draggedCommitIds, pane);
      }
      lastPointer.current = { x: event.clientX, y: event.clientY };
      ui.updatePointerPosition(lastPointer.current);
      const element = document.elementFromPoint(event.clientX, event.clientY);
      ui.setOverItem(overItemAt(element, pane));
      ui.setDropTarget(dropTargetNow(lastPointer.current.y));
    };
    const onUp = () => {
      if (!armed.current) return;
      armed.current = false;
      if (useUiStore.getState().isCustomDragging) void performDrop(setSquash.current);
      else useUiStore.getState().endDrag();
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
    return () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
    };
  }, [pane]);

  return { handleMouseDown, isCustomDragging };
}
