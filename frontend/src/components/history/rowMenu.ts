// The entries of a commit row's context menu.
import { undoCommit } from "@/bridge";
import { copyText } from "@/components/notifications/clipboard";
import { callCommand } from "@/components/notifications/reportFailure";
import type { ContextMenuItem } from "@/components/ui/item-context-menu";
import { useHeadOid, useIsProcessorIdle } from "@/stores/appStateHooks";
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
      onSelect: () => void callCommand("Could not undo the commit:", () => undoCommit(commit.id)),
    },
    { type: "separator" },
    { type: "placeholder", label: "Cherry-pick" },
    { type: "placeholder", label: "Revert" },
    { type: "separator" },
    { label: "Copy Commit Hash", onSelect: () => copyText(commit.id) },
    { label: "Copy Commit Title", onSelect: () => copyText(commit.title) },
  ];
}

export function useCommitRowMenu(commit: CachedCommit, pane: Pane): ContextMenuItem[] {
  const isIdle = useIsProcessorIdle();
  const headOid = useHeadOid();
  return commitRowMenuItems(commit, pane, { isIdle, headOid });
}
