// The searchable list of branches behind a pane's branch button: choose, create, delete.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { ArrowDown, ArrowUp, GitBranch, Globe } from "lucide-react";
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { createBranch, deleteBranch } from "@/bridge";
import { deletedBranchNote, noteForSuccess } from "@/components/notifications/completionNotes";
import { asBackendError, failureMessage } from "@/components/notifications/reportFailure";
import { Button, buttonVariants } from "@/components/ui/button";
import { cn } from "@/components/ui/cn";
import { ItemContextMenu, type ContextMenuItem } from "@/components/ui/item-context-menu";
import { useSearchFilter } from "@/components/ui/fuzzyFilter";
import { Input } from "@/components/ui/input";
import { Spinner } from "@/components/ui/spinner";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import type { DecoratedBranch } from "@/stores/branchDecoration";
import type { CommandResult } from "@/types/contracts";
import { buildBranchPickerItems, checkNewBranchName, type BranchPickerItem } from "./branchPickerItems";
import { hasUnknownCounts, UnknownCounts } from "./UnknownCounts";
import { MenuContent } from "@/components/ui/menu-content";

/** Runs a command and never rejects: an exception becomes a failed result. */
async function settle(call: () => Promise<CommandResult<null>>): Promise<CommandResult<null>> {
  try {
    return await call();
  } catch (e) {
    return { success: false, error: asBackendError(e) };
  }
}

/** The tooltip of a branch's icon; the upstream's remote is the one the back end names. */
export function branchIconTip(branch: DecoratedBranch): string {
  if (!branch.isLocal) return `Remote branch from ${branch.remoteName ?? "unknown"}`;
  if (!branch.upstreamId) return "Local branch (not tracking any remote)";
  const remote = branch.upstreamRemote;
  const prefix = remote ? `refs/remotes/${remote}/` : null;
  if (prefix && branch.upstreamId.startsWith(prefix) && branch.upstreamId.length > prefix.length)
    return `Local branch tracking ${remote}/${branch.upstreamId.slice(prefix.length)}`;
  if (branch.upstreamId.startsWith("refs/heads/")) return `Local branch tracking ${branch.upstreamId.slice(11)}`;
  return `Local branch tracking ${branch.upstreamId}`;
}

/** What a branch entry shows: its kind (with a tooltip), its name and its counts against its upstream. */
export function BranchRow({ branch }: { branch: DecoratedBranch }) {
  const Icon = branch.isLocal ? GitBranch : Globe;
  const iconClass = branch.isLocal && branch.upstreamId ? "text-blue-400" : "text-muted-foreground";
  const ahead = branch.ahead ?? 0;
  const behind = branch.behind ?? 0;
  const unknown = branch.isLocal && branch.upstreamId !== null && hasUnknownCounts(branch);
  const showCounts = branch.isLocal && branch.upstreamId !== null && !unknown && (ahead > 0 || behind > 0);
  return (
    <>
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
      {unknown && <UnknownCounts className="ml-auto shrink-0 text-xs text-muted-foreground" />}
      {showCounts && (
        <span className="ml-auto flex shrink-0 items-center gap-1 text-xs">
          {ahead > 0 && (
            <span className="flex items-center text-green-400">
              <ArrowUp className="h-2.5 w-2.5" aria-hidden />
              {ahead}
            </span>
          )}
          {ahead > 0 && behind > 0 && <span className="text-muted-foreground">|</span>}
          {behind > 0 && (
            <span className="flex items-center text-orange-400">
              <ArrowDown className="h-2.5 w-2.5" aria-hidden />
              {behind}
            </span>
          )}
        </span>
      )}
    </>
  );
}

/** Asks before a local branch is deleted, naming it and its tip. */
export function DeleteBranchDialog({ branch, onClose, returnFocus }: { branch: DecoratedBranch; onClose: () => void; returnFocus?: () => void }) {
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
          onCloseAutoFocus={(event) => {
            if (!returnFocus) return;
            event.preventDefault();
            returnFocus();
          }}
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
      <DropdownMenu.Item
        data-create-branch
        disabled={!check.valid || check.exists || submitting}
        // The menu stays open until the back end has taken the request (a refusal is shown here).
        onSelect={(event) => {
          event.preventDefault();
          void create();
        }}
        className={cn(
          buttonVariants({ size: "sm" }),
          "w-full cursor-default outline-none data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[highlighted]:ring-2 data-[highlighted]:ring-focus",
        )}
      >
        {submitting && <Spinner size="xs" className="text-primary-foreground" />}
        {check.name ? `Create branch '${check.name}' from '${sourceBranchName}'` : "Type a name to create a branch"}
      </DropdownMenu.Item>
      {message !== null && <div className="mt-1 text-xs text-destructive">{message}</div>}
    </div>
  );
}

export interface BranchPickerProps {
  onClose: () => void;
  branches: DecoratedBranch[];
  onSelect: (branch: DecoratedBranch) => void;
  currentBranchName: string;
  workspaceBranchRef: string | null;
  sourceBranchName: string;
  /** undefined: no source, so no create footer; null: create on an unborn HEAD. */
  sourceRef: string | null | undefined;
  enableCreateBranch?: boolean;
  switchAfterCreation?: boolean;
}

const ENABLED_ENTRY = '[role="menuitem"]:not([data-disabled])';
const isTypedCharacter = (e: ReactKeyboardEvent) => e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey;

/**
 * The branch menu, inside the `DropdownMenu.Root` of its pane's branch button (the button is
 * the menu's trigger). A menu as in any desktop application: it opens with the focus in its
 * search field; Down goes into the entries, arrows move, Enter chooses, Escape closes and gives
 * the focus back to the button. Typing anywhere in it types into the search. A local branch's
 * entry has a context menu (menu key or Shift+F10) to delete it.
 */
export function BranchPicker(props: BranchPickerProps) {
  return (
    <DropdownMenu.Portal>
      <MenuContent
        align="start"
        sideOffset={8}
        collisionPadding={8}
        loop
        aria-label="Branches"
        className="z-50 flex w-[400px] max-w-[calc(100vw-16px)] flex-col rounded-lg border border-border bg-background shadow-lg"
        style={{ maxHeight: "var(--radix-dropdown-menu-content-available-height)" }}
        onFocus={(event) => {
          // As it opens the menu takes the focus itself: it goes on to the search field.
          if (event.target !== event.currentTarget) return;
          event.preventDefault();
          event.currentTarget.querySelector<HTMLInputElement>("input[data-branch-search]")?.focus();
        }}
      >
        <PickerBody {...props} />
      </MenuContent>
    </DropdownMenu.Portal>
  );
}

/** The menu's inside; made anew at each opening, so the search starts empty. */
function PickerBody({
  onClose,
  branches,
  onSelect,
  currentBranchName,
  workspaceBranchRef,
  sourceBranchName,
  sourceRef,
  enableCreateBranch = false,
  switchAfterCreation = true,
}: BranchPickerProps) {
  const items = useMemo(() => buildBranchPickerItems(branches), [branches]);
  const { query, setQuery, filteredItems } = useSearchFilter(items);
  const [deleting, setDeleting] = useState<DecoratedBranch | null>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const showFooter = enableCreateBranch && sourceBranchName !== "" && sourceRef !== undefined;
  const entries = () => [...(bodyRef.current?.querySelectorAll<HTMLElement>(ENABLED_ENTRY) ?? [])];

  const onSearchKey = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      entries()[0]?.focus();
    } else if (e.key === "Enter") {
      // Enter chooses the first entry left by the search (the create entry when no branch is left).
      e.preventDefault();
      entries()[0]?.click();
    }
    // Everything else is the field's own (typing, the caret): not the menu's type-ahead.
    if (e.key !== "Escape" && e.key !== "Tab") e.stopPropagation();
  };
  // Typing on an entry goes on in the search; Up from the first entry returns to it.
  const onEntriesKey = (e: ReactKeyboardEvent<HTMLElement>) => {
    if (e.target === searchRef.current) return;
    if (isTypedCharacter(e) && e.key !== " ") {
      e.stopPropagation();
      searchRef.current?.focus();
    } else if (e.key === "ArrowUp" && e.target === entries()[0]) {
      e.preventDefault();
      e.stopPropagation();
      searchRef.current?.focus();
    }
  };

  return (
    <div ref={bodyRef} className="flex min-h-0 flex-1 flex-col" onKeyDownCapture={onEntriesKey}>
      <div className="border-b border-border p-2">
        <Input
          ref={searchRef}
          data-branch-search
          aria-label="Search branches"
          value={query}
          placeholder="Search branches..."
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={onSearchKey}
        />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto py-1">
        {filteredItems.length === 0 ? (
          <div className="p-3 text-center text-sm text-muted-foreground">No results for "{query}"</div>
        ) : (
          filteredItems.map((item) => <PickerEntry key={itemKey(item)} item={item} {...{ currentBranchName, workspaceBranchRef, onSelect, setDeleting }} />)
        )}
      </div>
      {showFooter && (
        <CreateFooter
          query={query}
          branches={branches}
          sourceBranchName={sourceBranchName}
          sourceRef={sourceRef ?? null}
          switchAfterCreation={switchAfterCreation}
          onCreated={onClose}
        />
      )}
      {deleting && <DeleteBranchDialog branch={deleting} onClose={() => setDeleting(null)} returnFocus={() => searchRef.current?.focus()} />}
    </div>
  );
}

const itemKey = (item: BranchPickerItem) => (item.type === "branch" ? item.branch.id : `section:${item.sectionTitle}`);

const entryClasses =
  "flex cursor-pointer items-center gap-2 px-3 py-1.5 text-sm outline-none select-none hover:bg-hover data-[highlighted]:bg-selection data-[highlighted]:text-white";

function PickerEntry({
  item,
  currentBranchName,
  workspaceBranchRef,
  onSelect,
  setDeleting,
}: {
  item: BranchPickerItem;
  currentBranchName: string;
  workspaceBranchRef: string | null;
  onSelect: (branch: DecoratedBranch) => void;
  setDeleting: (branch: DecoratedBranch) => void;
}) {
  if (item.type === "section_header") {
    return (
      <DropdownMenu.Label className="bg-muted/50 px-3 py-1 text-xs font-semibold text-muted-foreground uppercase">
        {item.sectionTitle}
      </DropdownMenu.Label>
    );
  }
  const branch = item.branch;
  const entry = (
    <DropdownMenu.Item
      data-branch={branch.id}
      aria-current={branch.id === workspaceBranchRef || undefined}
      className={cn(entryClasses, branch.displayName === currentBranchName && "bg-accent")}
      onSelect={() => onSelect(branch)}
    >
      <BranchRow branch={branch} />
    </DropdownMenu.Item>
  );
  if (!branch.isLocal) return entry;
  const menu: ContextMenuItem[] = [
    {
      label: `Delete branch '${branch.displayName}'`,
      disabled: branch.id === workspaceBranchRef,
      onSelect: () => setDeleting(branch),
    },
  ];
  return <ItemContextMenu items={menu}>{entry}</ItemContextMenu>;
}
