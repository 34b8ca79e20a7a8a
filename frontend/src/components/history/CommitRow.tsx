// One commit of a history pane: avatars, title, author and time; pressed to select and drag,
// right-pressed for the row menu.
import { memo } from "react";
import { format, formatDistanceToNow } from "date-fns";
import { Spinner } from "@/components/ui/spinner";
import { HoverTooltip as Tip } from "@/components/ui/tooltip";
import { cn } from "@/components/ui/cn";
import { useAvatarUrl, useCommit } from "@/stores/dataHooks";
import { useUiStore, type DropTarget, type Pane } from "@/stores/uiStore";
import type { CachedCommit } from "@/types/contracts";
import { avatarFallback } from "./avatarFallback";
import { rowElementId } from "./dragTargets";
import { selectionForClick } from "./selection";

export interface DragState {
  isCustomDragging: boolean;
  draggedCommitIds: string[];
  dragSourcePane: Pane | null;
  dropTarget: DropTarget | null;
}

export type RowMouseDown = (commitId: string, event: React.MouseEvent) => void;

const LONG_DATE = "EEEE, MMMM d, yyyy h:mm a";

function safeDate(timestamp: string): Date | null {
  const d = new Date(timestamp);
  return Number.isNaN(d.getTime()) ? null : d;
}

function Avatar({ email, name, label, tipsOff, className }: { email: string; name: string; label: string; tipsOff: boolean; className?: string }) {
  const url = useAvatarUrl(email, name);
  const fallback = avatarFallback(email, name);
  return (
    <Tip text={() => `${label}: ${name}`} off={tipsOff}>
      <span className={cn("absolute h-6 w-6 overflow-hidden rounded-full border-2 border-background", className)}>
        {url ? (
          <img src={url} alt={name} className="h-full w-full object-cover" draggable={false} />
        ) : (
          <span
            className={cn("flex h-full w-full items-center justify-center text-[9px] font-semibold text-white", fallback.colorClass)}
          >
            {fallback.initials}
          </span>
        )}
      </span>
    </Tip>
  );
}

function Avatars({ commit, tipsOff }: { commit: CachedCommit; tipsOff: boolean }) {
  const { author, committer } = commit;
  const both = author.name !== committer.name || author.email !== committer.email;
  return (
    <span className="relative h-full w-6 shrink-0">
      {both && (
        <Avatar email={committer.email} name={committer.name} label="Committer" tipsOff={tipsOff} className="top-[21px]" />
      )}
      <Avatar
        email={author.email}
        name={author.name}
        label="Author"
        tipsOff={tipsOff}
        className={cn("z-10", both ? "top-[9px]" : "top-[15px]")}
      />
    </span>
  );
}

function DropIndicator({ type }: { type: string | undefined }) {
  if (type === "reorder-before") return <span data-drop-indicator="before" className="pointer-events-none absolute right-3 bottom-0 left-3 h-0.5 rounded-full bg-focus" />;
  if (type === "reorder-after") return <span data-drop-indicator="after" className="pointer-events-none absolute top-0 right-3 left-3 h-0.5 rounded-full bg-focus" />;
  if (type === "squash")
    return (
      <span
        data-drop-indicator="squash"
        className="pointer-events-none absolute top-1 right-0.5 bottom-1 left-9 rounded-md border-2 border-dashed border-focus bg-focus/10"
      />
    );
  return null;
}

export interface CommitRowProps {
  commit: CachedCommit;
  commitId: string;
  pane: Pane;
  onMouseDown: RowMouseDown;
  dragState: DragState;
}

export const CommitRow = memo(function CommitRow({ commit, commitId, pane, onMouseDown, dragState }: CommitRowProps) {
  const isSelected = useUiStore((s) => s.selection[pane].includes(commitId));
  const dragging = dragState.isCustomDragging;
  const isDragged = dragging && dragState.dragSourcePane === pane && dragState.draggedCommitIds.includes(commitId);
  const elementId = rowElementId(pane, commitId);
  const target = dragState.dropTarget?.id === elementId ? dragState.dropTarget.type : undefined;
  const date = safeDate(commit.timestamp);

  return (
    <div
      id={elementId}
      data-commit-id={commitId}
      role="option"
      aria-selected={isSelected}
      aria-label={commit.title}
      className={cn("group relative flex h-full items-stretch gap-1.5 px-2 py-1 select-none touch-none", isDragged && "opacity-40")}
      onMouseDown={(e) => onMouseDown(commitId, e)}
      onClick={(e) => {
        const change = selectionForClick(commitId, useUiStore.getState().selection[pane], e);
        if (!change) return;
        const ui = useUiStore.getState();
        ui.selectCommits(pane, change.ids, change.keepOther);
        if (change.anchor !== undefined) ui.setSelectionAnchor(pane, change.anchor);
      }}
    >
      <Avatars commit={commit} tipsOff={dragging} />
      <div
        className={cn(
          "flex min-w-0 flex-1 flex-col justify-center rounded-md border px-2 transition-colors",
          isSelected && !isDragged
            ? "border-focus/50 bg-focus/25 text-primary-foreground"
            : "border-focus/10 bg-focus/5",
          !dragging && !(isSelected && !isDragged) && "hover:border-focus/70 hover:bg-focus/45",
        )}
      >
        <span className="truncate text-sm">{commit.title}</span>
        <span className="flex min-w-0 items-center gap-1 text-xs text-muted-foreground">
          <Tip text={() => `${commit.author.name} <${commit.author.email}>`} off={dragging}>
            <span className="truncate">{commit.author.name}</span>
          </Tip>
          <span aria-hidden>·</span>
          <Tip text={() => (date ? format(date, LONG_DATE) : commit.timestamp)} off={dragging}>
            <span className="shrink-0">{date ? formatDistanceToNow(date, { addSuffix: true }) : commit.timestamp}</span>
          </Tip>
        </span>
      </div>
      <DropIndicator type={target} />
    </div>
  );
});

export function CommitRowSkeleton({ loading }: { loading: boolean }) {
  return (
    <div className="flex h-full items-center gap-1.5 px-2 py-1" aria-hidden>
      <span className="ml-1 h-4 w-4 shrink-0 rounded-full bg-muted" />
      <span className="flex flex-1 flex-col gap-1.5 rounded-md border border-focus/10 px-2 py-2">
        <span className="h-2.5 w-3/4 animate-pulse rounded bg-muted" />
        <span className="h-2 w-1/2 animate-pulse rounded bg-muted" />
      </span>
      {loading && <Spinner size="xs" />}
    </div>
  );
}

/** A row re-renders only when its own commit, its pane's drag state or its handler changes. */
export const CommitRowSlot = memo(function CommitRowSlot({ commitId, pane, onMouseDown, dragState }: Omit<CommitRowProps, "commit">) {
  const { data, isLoading } = useCommit(commitId);
  if (!data) return <CommitRowSkeleton loading={isLoading} />;
  return <CommitRow commit={data} commitId={commitId} pane={pane} onMouseDown={onMouseDown} dragState={dragState} />;
});
