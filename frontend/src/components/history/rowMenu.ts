// The entries of a commit row's context menu.
import { copyText } from "@/components/notifications/clipboard";
import { requestUndoCommit } from "@/components/undo/undoRequest";
import type { ContextMenuItem } from "@/components/ui/item-context-menu";
import { useCallback, useState } from "react";
import { useHeadOid, useIsProcessorIdle } from "@/stores/appStateHooks";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import { useUiStore, type Pane } from "@/stores/uiStore";
import type { CachedCommit } from "@/types/contracts";


export function commitRowMenuItems(
  commit: CachedCommit,
  pane: Pane,
  { isIdle, headOid }: { isIdle: boolean; headOid: string | null },
): ContextMenuItem[] {
  return [
    {
      label: "Split/Reword Commit",
      shortcut: "F2",
      disabled: !isIdle,
      onSelect: () => useUiStore.getState().startCommitSplit(commit, pane),
    },
    {
      label: "Undo Commit",
      disabled: !(isIdle && pane === "workspace" && commit.id === headOid),
      onSelect: () => void requestUndoCommit(commit.id, { failurePrefix: "Could not undo the commit:" }),
    },
    { type: "separator" },
    { type: "placeholder", label: "Cherry-pick" },
    { type: "placeholder", label: "Revert" },
    { type: "separator" },
    { label: "Copy Commit Hash", onSelect: () => copyText(commit.id) },
    { label: "Copy Commit Title", onSelect: () => copyText(commit.title) },
  ];
}

/**
 * The row menu of a whole commit list: one menu for every row, filled for the row it was asked
 * over (a menu per row made each row costly to mount). `onContextMenu` goes on the list: it finds
 * the row, or keeps the menu shut away from rows.
 */
export function useCommitListMenu(pane: Pane) {
  const isIdle = useIsProcessorIdle();
  const headOid = useHeadOid();
  const [commitId, setCommitId] = useState<string | null>(null);
  const commit = useDataCacheStore((s) => (commitId ? s.commits.get(commitId) : undefined));
  const items = commit ? commitRowMenuItems(commit, pane, { isIdle, headOid }) : [];

  const onContextMenu = useCallback((event: React.MouseEvent) => {
    const row = (event.target as Element).closest<HTMLElement>("[data-commit-id]");
    const id = row?.dataset.commitId;
    if (!id || !useDataCacheStore.getState().commits.has(id)) {
      event.preventDefault();
      return;
    }
    setCommitId(id);
  }, []);

  /** An opened menu selects its row unless the row is part of the selection already. */
  const onOpenChange = useCallback(
    (open: boolean) => {
      if (!open || !commitId) return;
      const ui = useUiStore.getState();
      if (ui.selection[pane].includes(commitId)) return;
      ui.selectCommits(pane, [commitId]);
      ui.setSelectionAnchor(pane, commitId);
    },
    [pane, commitId],
  );

  return { items, onContextMenu, onOpenChange };
}
