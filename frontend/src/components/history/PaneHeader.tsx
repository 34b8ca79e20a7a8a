// The head of a commit pane: the branch button with its picker, and the ahead/behind counts.
import { useEffect, useState } from "react";
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { ArrowDown, ArrowUp, ChevronsUpDown, GitMerge } from "lucide-react";
import { switchWorkspaceBranch } from "@/bridge";
import { callCommand } from "@/components/notifications/reportFailure";
import { Button } from "@/components/ui/button";
import { ItemContextMenu } from "@/components/ui/item-context-menu";
import { PanelHeader } from "@/components/ui/panel-header";
import {
  useBranches,
  useCurrentBranchName,
  useCurrentBranchRef,
  useHeadOid,
  useSyncStatus,
} from "@/stores/appStateHooks";
import type { DecoratedBranch } from "@/stores/branchDecoration";
import { useUiStore, type Pane } from "@/stores/uiStore";
import { useSelectedReferenceBranch } from "@/stores/workflowHooks";
import { BranchPicker } from "./BranchPicker";
import { copyText } from "@/components/notifications/clipboard";
import { isSameTree } from "./branchPickerItems";
import { hasUncommittedChangesNow } from "./paneBranch";
import { usePaneBusy } from "./usePaneBusy";
import { hasUnknownCounts, UnknownCounts } from "./UnknownCounts";

/** Switches HEAD to `branch`, through the dirty-workspace guard when changes could be at risk. */
export async function chooseWorkspaceBranch(branch: DecoratedBranch, currentRef: string | null): Promise<void> {
  if (hasUncommittedChangesNow() && !(await isSameTree(currentRef, branch.headOid))) {
    useUiStore.getState().setDirtyWorkspaceContext({ intendedAction: "switch_branch", payload: { branchRef: branch.id } });
    return;
  }
  const result = await callCommand("Could not switch the branch:", () => switchWorkspaceBranch(branch.id));
  if (!result.success) console.error("UI operation to switch branch failed:", branch.id, result.error);
}

function usePaneBranch(pane: Pane) {
  const currentName = useCurrentBranchName();
  const currentRef = useCurrentBranchRef();
  const sync = useSyncStatus();
  const reference = useSelectedReferenceBranch();
  if (pane === "workspace") {
    if (!sync) return { name: currentName, ref: currentRef, ahead: 0, behind: 0 };
    return { name: currentName, ref: currentRef, ahead: sync.ahead, behind: sync.behind };
  }
  return reference
    ? { name: reference.displayName, ref: reference.id, ahead: reference.ahead, behind: reference.behind }
    : { name: "", ref: null, ahead: 0, behind: 0 };
}

export function PaneHeader({ panelType: pane }: { panelType: Pane }) {
  const branch = usePaneBranch(pane);
  const branches = useBranches();
  const workspaceRef = useCurrentBranchRef();
  const headOid = useHeadOid();
  const busy = usePaneBusy(pane);
  const [open, setOpen] = useState(false);
  // A running switch closes the picker and keeps it shut; the button stays focusable (it is only
  // aria-disabled), so a user at the keyboard keeps their place while the switch runs.
  useEffect(() => {
    if (busy) setOpen(false);
  }, [busy]);

  const sourceRef = pane === "workspace" ? (headOid === null ? null : workspaceRef) : (branch.ref ?? undefined);

  const onSelect = (chosen: DecoratedBranch) => {
    setOpen(false);
    if (pane === "reference") useUiStore.getState().setSelectedReferenceBranchId(chosen.id);
    else void chooseWorkspaceBranch(chosen, workspaceRef);
  };

  const copyName = () => void copyText(branch.name);

  return (
    <PanelHeader>
      <DropdownMenu.Root open={open && !busy} onOpenChange={(next) => setOpen(next && !busy)}>
        <div className="flex min-w-0 items-center gap-1.5">
          <GitMerge className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />
          <ItemContextMenu items={branch.name ? [{ label: "Copy Branch Name", onSelect: copyName }] : []}>
            <DropdownMenu.Trigger asChild>
              <Button
                variant="ghost"
                size="sm"
                role="combobox"
                aria-label="Branch"
                aria-disabled={busy || undefined}
                className="min-w-0 rounded-full bg-muted px-3"
              >
                <span className="truncate">{branch.name || "Select a branch"}</span>
                <ChevronsUpDown className="h-3.5 w-3.5 shrink-0" aria-hidden />
              </Button>
            </DropdownMenu.Trigger>
          </ItemContextMenu>
        </div>
        <BranchPicker
          onClose={() => setOpen(false)}
          branches={branches}
          onSelect={onSelect}
          currentBranchName={branch.name}
          workspaceBranchRef={workspaceRef}
          sourceBranchName={branch.name}
          sourceRef={sourceRef}
          enableCreateBranch
          switchAfterCreation={pane === "workspace"}
        />
      </DropdownMenu.Root>
      <div className="flex shrink-0 items-center gap-2 text-xs text-muted-foreground">
        {hasUnknownCounts(branch) && <UnknownCounts className="flex items-center gap-0.5" />}
        {branch.ahead !== null && branch.ahead > 0 && (
          <span className="flex items-center gap-0.5" aria-label={`${branch.ahead} ahead`}>
            <ArrowUp className="h-3.5 w-3.5" aria-hidden />
            {branch.ahead}
          </span>
        )}
        {branch.behind !== null && branch.behind > 0 && (
          <span className="flex items-center gap-0.5" aria-label={`${branch.behind} behind`}>
            <ArrowDown className="h-3.5 w-3.5" aria-hidden />
            {branch.behind}
          </span>
        )}
      </div>
    </PanelHeader>
  );
}
