// The searchable list of branches behind a pane's branch button: choose, create, delete.
import { useEffect, useMemo, useState } from "react";
import { ArrowDown, ArrowUp, GitBranch, Globe } from "lucide-react";
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { createBranch, deleteBranch } from "@/bridge";
import { deletedBranchNote, noteForSuccess } from "@/components/notifications/completionNotes";
import { asBackendError, failureMessage } from "@/components/notifications/reportFailure";
import { Button } from "@/components/ui/button";
import { cn } from "@/components/ui/cn";
import { ItemContextMenu, type ContextMenuItem } from "@/components/ui/item-context-menu";
import { MinimalDropdown } from "@/components/ui/minimal-dropdown";
import { Spinner } from "@/components/ui/spinner";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import type { DecoratedBranch } from "@/stores/branchDecoration";
import type { CommandResult } from "@/types/contracts";
import { buildBranchPickerItems, checkNewBranchName, type BranchPickerItem } from "./branchPickerItems";

/** Runs a command and never rejects: an exception becomes a failed result. */
async function settle(call: () => Promise<CommandResult<null>>): Promise<CommandResult<null>> {
  try {
    return await call();
  } catch (e) {
    return { success: false, error: asBackendError(e) };
  }
}

function branchIconTip(branch: DecoratedBranch): string {
  if (!branch.isLocal) return `Remote branch from ${branch.remoteName ?? "unknown"}`;
  if (!branch.upstreamId) return "Local branch (not tracking any remote)";
  const remote = branch.upstreamId.split("/")[2] ?? "";
  const prefix = `refs/remotes/${remote}/`;
  const name = branch.upstreamId.startsWith(prefix) ? branch.upstreamId.slice(prefix.length) : "";
  return `Local branch tracking ${name || branch.upstreamId}`;
}

export function BranchRow({
  branch,
  onClick,
  isSelected,
  isCurrentBranch,
  className,
  contextMenuItems,
}: {
  branch: DecoratedBranch;
  onClick?: () => void;
  isSelected: boolean;
  isCurrentBranch: boolean;
  className?: string;
  contextMenuItems?: ContextMenuItem[];
}) {
  const Icon = branch.isLocal ? GitBranch : Globe;
  const iconClass = branch.isLocal && branch.upstreamId ? "text-blue-400" : "text-muted-foreground";
  const showCounts = branch.isLocal && branch.upstreamId !== null && (branch.ahead > 0 || branch.behind > 0);
  const row = (
    <div
      role="option"
      aria-selected={isSelected}
      aria-current={isCurrentBranch || undefined}
      data-branch={branch.id}
      onClick={onClick}
      className={cn("flex cursor-pointer items-center gap-2 px-3 py-1.5 text-sm hover:bg-hover", isSelected && "bg-accent", className)}
    >
      <Tooltip>
        <TooltipTrigger asChild>
          <span className="shrink-0">
            <Icon className={cn("h-4 w-4", iconClass)} aria-hidden />
          </span>
        </TooltipTrigger>
        <TooltipContent>{branchIconTip(branch)}</TooltipContent>
      </Tooltip>
      <span className="min-w-0 truncate">{branch.displayName}</span>
      {!branch.isLocal && <span className="shrink-0 text-xs text-muted-foreground">{branch.remoteName}</span>}
      {showCounts && (
        <span className="ml-auto flex shrink-0 items-center gap-1 text-xs">
          {branch.ahead > 0 && (
            <span className="flex items-center text-green-400">
              <ArrowUp className="h-2.5 w-2.5" aria-hidden />
              {branch.ahead}
            </span>
          )}
          {branch.ahead > 0 && branch.behind > 0 && <span className="text-muted-foreground">|</span>}
          {branch.behind > 0 && (
            <span className="flex items-center text-orange-400">
              <ArrowDown className="h-2.5 w-2.5" aria-hidden />
              {branch.behind}
            </span>
          )}
        </span>
      )}
    </div>
  );
  return contextMenuItems && contextMenuItems.length > 0 ? <ItemContextMenu items={contextMenuItems}>{row}</ItemContextMenu> : row;
}

/** Asks before a local branch is deleted, naming it and its tip. */
export function DeleteBranchDialog({ branch, onClose }: { branch: DecoratedBranch; onClose: () => void }) {
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const shortId = branch.headOid.slice(0, 7);
  const confirm = async () => {
    setSubmitting(true);
    setError(null);
    // The success toast names the tip, the one way back to the branch once it is gone.
    const note = noteForSuccess("DeleteBranch", deletedBranchNote(branch.displayName, branch.headOid));
    const result = await settle(() => deleteBranch({ branch_ref_to_delete: branch.id }));
    setSubmitting(false);
    if (result.success) onClose();
    else {
      note.cancel();
      console.error("Failed to delete branch:", result.error);
      setError(failureMessage(result.error));
    }
  };
  return (
    <AlertDialog.Root open onOpenChange={(open) => !open && !submitting && onClose()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-background/80" />
        <AlertDialog.Content
          data-branch-delete-dialog
          className="fixed top-1/2 left-1/2 z-50 grid w-full max-w-md -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border border-border bg-background p-6 shadow-lg"
        >
          <AlertDialog.Title className="text-lg font-semibold">Delete Branch</AlertDialog.Title>
          <AlertDialog.Description className="text-sm text-muted-foreground">
            {`Delete the branch '${branch.displayName}' at ${shortId}? Commits that no other branch holds can only be found again by their id.`}
          </AlertDialog.Description>
          {error !== null && (
            <div role="alert" className="rounded-sm border border-destructive/50 bg-destructive/10 p-2 text-sm">
              {error}
            </div>
          )}
          <div className="flex justify-end gap-2">
            <AlertDialog.Cancel asChild>
              <Button variant="outline" disabled={submitting}>
                Cancel
              </Button>
            </AlertDialog.Cancel>
            <Button variant="destructive" disabled={submitting} onClick={() => void confirm()}>
              {submitting && <Spinner size="xs" className="text-destructive-foreground" />}
              Delete
            </Button>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

function CreateFooter({
  query,
  branches,
  sourceBranchName,
  sourceRef,
  switchAfterCreation,
  onCreated,
}: {
  query: string;
  branches: DecoratedBranch[];
  sourceBranchName: string;
  sourceRef: string | null;
  switchAfterCreation: boolean;
  onCreated: () => void;
}) {
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const check = checkNewBranchName(query, branches);
  useEffect(() => setError(null), [query]);
  const create = async () => {
    setSubmitting(true);
    setError(null);
    const result = await settle(() =>
      createBranch({ new_branch_name: check.name, source_ref: sourceRef, switch_after_creation: switchAfterCreation }),
    );
    setSubmitting(false);
    if (result.success) onCreated();
    else {
      console.error("Failed to create branch:", result.error);
      setError(failureMessage(result.error));
    }
  };
  const message = error ?? check.message;
  return (
    <div className="border-t border-border p-2">
      <Button
        size="sm"
        className="w-full"
        disabled={!check.valid || check.exists || submitting}
        onClick={() => void create()}
      >
        {submitting && <Spinner size="xs" className="text-primary-foreground" />}
        {check.name ? `Create branch '${check.name}' from '${sourceBranchName}'` : "Type a name to create a branch"}
      </Button>
      {message !== null && <div className="mt-1 text-xs text-destructive">{message}</div>}
    </div>
  );
}

export interface BranchPickerProps {
  isOpen: boolean;
  onClose: () => void;
  branches: DecoratedBranch[];
  onSelect: (branch: DecoratedBranch) => void;
  currentBranchName: string;
  workspaceBranchRef: string | null;
  triggerElement: HTMLElement | null;
  sourceBranchName: string;
  /** undefined: no source, so no create footer; null: create on an unborn HEAD. */
  sourceRef: string | null | undefined;
  enableCreateBranch?: boolean;
  switchAfterCreation?: boolean;
}

export function BranchPicker({
  isOpen,
  onClose,
  branches,
  onSelect,
  currentBranchName,
  workspaceBranchRef,
  triggerElement,
  sourceBranchName,
  sourceRef,
  enableCreateBranch = false,
  switchAfterCreation = true,
}: BranchPickerProps) {
  const items = useMemo(() => buildBranchPickerItems(branches), [branches]);
  const [deleting, setDeleting] = useState<DecoratedBranch | null>(null);
  // While the delete confirmation is up, presses in it must not close the picker.
  const close = () => {
    if (deleting === null) onClose();
  };
  const showFooter = enableCreateBranch && sourceBranchName !== "" && sourceRef !== undefined;

  const renderItem = (item: BranchPickerItem) => {
    if (item.type === "section_header") {
      return (
        <div role="presentation" className="bg-muted/50 px-3 py-1 text-xs font-semibold text-muted-foreground uppercase">
          {item.sectionTitle}
        </div>
      );
    }
    const branch = item.branch;
    const menu: ContextMenuItem[] | undefined = branch.isLocal
      ? [
          {
            label: `Delete branch '${branch.displayName}'`,
            disabled: branch.id === workspaceBranchRef,
            onSelect: () => setDeleting(branch),
          },
        ]
      : undefined;
    return (
      <BranchRow
        branch={branch}
        isSelected={branch.displayName === currentBranchName}
        isCurrentBranch={branch.id === workspaceBranchRef}
        contextMenuItems={menu}
      />
    );
  };

  return (
    <>
      <MinimalDropdown<BranchPickerItem>
        isOpen={isOpen}
        onClose={close}
        items={items}
        renderItem={renderItem}
        onItemSelect={(item) => {
          if (item.type === "branch") onSelect(item.branch);
        }}
        searchPlaceholder="Search branches..."
        triggerElement={triggerElement}
        width={400}
        renderFooter={
          showFooter
            ? (query) => (
                <CreateFooter
                  query={query}
                  branches={branches}
                  sourceBranchName={sourceBranchName}
                  sourceRef={sourceRef ?? null}
                  switchAfterCreation={switchAfterCreation}
                  onCreated={onClose}
                />
              )
            : undefined
        }
      />
      {deleting && <DeleteBranchDialog branch={deleting} onClose={() => setDeleting(null)} />}
    </>
  );
}
