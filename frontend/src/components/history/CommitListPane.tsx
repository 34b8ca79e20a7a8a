// One commit pane: header, status rows and the paged, virtual list of commits. The workspace
// pane shows HEAD's history, the reference pane the history of a chosen branch.
import { memo, useCallback, useEffect, useRef, useState, type CSSProperties } from "react";
import AutoSizer from "react-virtualized-auto-sizer";
import { useShallow } from "zustand/react/shallow";
import { GitCommitHorizontal, Sparkles, TriangleAlert } from "lucide-react";
import { Button } from "@/components/ui/button";
import { ItemContextMenu, isContextMenuKey, openContextMenuOf } from "@/components/ui/item-context-menu";
import { cn } from "@/components/ui/cn";
import { Spinner } from "@/components/ui/spinner";
import {
  useCurrentBranchName,
  useCurrentBranchRef,
  useHeadOid,
  useInMemoryConflict,
  useRepositoryPath,
  useWorkingDirectoryStatus,
} from "@/stores/appStateHooks";
import { workingTreeBeingWritten } from "@/components/status/activity";
import { useAppStateStore } from "@/stores/appStateStore";
import { useUiStore, type Pane } from "@/stores/uiStore";
import { useReferenceHeadOid, useSelectedReferenceBranch } from "@/stores/workflowHooks";
import { CommitRowSlot, type DragState } from "./CommitRow";
import { COMMIT_ROW_HEIGHT } from "./constants";
import { nextPageDecision } from "./loadAhead";
import { cherryPickZoneName, rowElementId } from "./dragTargets";
import { selectionForKey } from "./selection";
import { useCommitListMenu } from "./rowMenu";
import { SquashDialog } from "./SquashDialog";
import { ConflictRow, LfsBanner, WorkingDirectoryRow } from "./TopRows";
import { useCommitDragAndDrop, SQUASH_CLOSED, type SquashState } from "./useCommitDragAndDrop";
import { useCommitHistory } from "./useCommitHistory";
import { usePaneBusy } from "./usePaneBusy";
import { VirtualCommitList, type VirtualCommitListHandle } from "./VirtualCommitList";
import { PaneHeader } from "./PaneHeader";

const Header = memo(PaneHeader);

const PANE_NAMES: Record<Pane, string> = { workspace: "Workspace history", reference: "Reference history" };

function EmptyState({ pane, hasHead }: { pane: Pane; hasHead: boolean }) {
  const branchName = useCurrentBranchName();
  if (pane === "workspace" && !hasHead) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center">
        <Sparkles className="h-8 w-8 text-muted-foreground" aria-hidden />
        <h3 className="font-semibold">No Commits Yet</h3>
        <p className="text-sm text-muted-foreground">
          Branch <strong>{branchName}</strong> has no commits. Stage changes and create a commit to get started.
        </p>
      </div>
    );
  }
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center">
      <GitCommitHorizontal className="h-8 w-8 text-muted-foreground" aria-hidden />
      <h3 className="font-semibold">No commits found</h3>
      <p className="text-sm text-muted-foreground">This branch doesn't have any commits yet, or they haven't been loaded.</p>
    </div>
  );
}

/**
 * A failed history request, in place of the list or below it, with the way to ask again. It stays
 * while its retry runs (Retry disabled), so the focus stays on Retry until what replaces it is there.
 */
function HistoryFailure({ message, first, onRetry, retrying }: { message: string; first: boolean; onRetry: () => void; retrying: boolean }) {
  return (
    <div
      role="alert"
      className={cn(
        "flex flex-col items-center justify-center gap-2 p-4 text-center text-sm",
        first ? "h-full" : "shrink-0 border-t border-border",
      )}
    >
      <TriangleAlert className="h-6 w-6 text-red-400" aria-hidden />
      <p className="font-semibold">{first ? "The history could not be loaded" : "More commits could not be loaded"}</p>
      <p className="break-all text-muted-foreground">{message}</p>
      <Button size="sm" variant="outline" disabled={retrying} onClick={onRetry}>
        Retry
      </Button>
    </div>
  );
}

function CherryPickOverlay() {
  return (
    <div
      aria-hidden
      data-cherry-pick-overlay
      className="pointer-events-none absolute inset-0 z-20 flex flex-col items-center justify-center gap-2 bg-gradient-to-t from-blue-950 to-transparent shadow-[inset_0_0_0_2px_rgb(59_130_246/0.5)]"
    >
      <GitCommitHorizontal className="h-12 w-12 text-blue-300" />
      <span className="font-bold text-blue-100">Drop to Cherry-Pick</span>
    </div>
  );
}

/** Above the list; unchanged by the list's own paging. */
const TopRows = memo(function TopRows({ pane }: { pane: Pane }) {
  const files = useWorkingDirectoryStatus();
  const conflict = useInMemoryConflict();
  const writing = useAppStateStore((s) => workingTreeBeingWritten(s.applicationState?.processor_status));
  if (pane === "reference") return <WorkingDirectoryRow state="reference-spacer" fileCount={0} />;
  const count = files?.length ?? 0;
  const ui = () => useUiStore.getState();
  return (
    <>
      <WorkingDirectoryRow
        state={writing ? "writing" : count > 0 ? "dirty" : "clean"}
        fileCount={count}
        onMouseDown={() => ui().selectSpecial("uncommitted")}
      />
      <LfsBanner />
      {conflict && (
        <ConflictRow
          opKey={conflict.metadata.op_key}
          opType={conflict.metadata.context}
          currentStep={conflict.current_step}
          totalSteps={conflict.total_steps}
          conflictedFileCount={conflict.changed_files.filter((f) => f.conflict_status?.status === "Conflicted").length}
          onMouseDown={() => {
            ui().updateHistoricalFileSelection(null);
            ui().selectSpecial("in_memory_conflict", { opKey: conflict.metadata.op_key });
          }}
        />
      )}
    </>
  );
});

const activeRow = (selected: string[], cursor: string | null) =>
  cursor !== null && selected.includes(cursor) ? cursor : (selected.at(-1) ?? null);

/** What the list keys need of the pane's history: End reads it to its last commit first. */
interface ListHistory {
  commitIds: string[];
  hasNextPage: boolean;
  isLoading: boolean;
  error: unknown;
  loadingToEnd: boolean;
  fetchAll: () => void;
  stopFetchAll: () => void;
}

/**
 * The keyboard of a commit list, which holds the focus itself (its rows stay plain and cheap):
 * arrows, Page Up/Down, Home and End move the selection (Shift extends it), and the menu key or
 * Shift+F10 opens the row menu of the row the keys are on. End goes to the last commit of the
 * history in one press: while more are to be loaded, it loads them (the pane shows how far it
 * has got) and moves once they are there; another key meanwhile stands instead.
 */
function useListKeys(pane: Pane, history: ListHistory) {
  const { commitIds } = history;
  const listRef = useRef<VirtualCommitListHandle>(null);
  const [cursor, setCursor] = useState<string | null>(null);
  // An End waiting for the rest of the history: with Shift or not.
  const pendingEnd = useRef<{ shiftKey: boolean } | null>(null);
  // The row the keys go on from: the last one they reached while it is still selected, else
  // the pane's latest selected row. (Only a change of that row draws the pane again.)
  const activeId = useUiStore((s) => activeRow(s.selection[pane], cursor));

  /** Brings row `id` into view and gives its element (drawn at once, or in the next frame). */
  const withRow = (id: string, then: (row: HTMLElement) => void) => {
    listRef.current?.scrollToRow(commitIds.indexOf(id));
    const find = () => document.getElementById(rowElementId(pane, id));
    const row = find();
    if (row) then(row);
    else
      requestAnimationFrame(() => {
        const later = find();
        if (later) then(later);
      });
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLElement>) => {
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    if (isContextMenuKey(e)) {
      e.preventDefault();
      if (activeId !== null) withRow(activeId, openContextMenuOf);
      return;
    }
    pendingEnd.current = null;
    if (e.key === "Escape" && history.loadingToEnd) {
      // Stops the read to the end, and goes no further: the selection stays.
      e.preventDefault();
      history.stopFetchAll();
      return;
    }
    if (e.key === "End" && history.hasNextPage) {
      e.preventDefault();
      pendingEnd.current = { shiftKey: e.shiftKey };
      history.fetchAll();
      return;
    }
    if (moveBy(e.key, e.shiftKey)) e.preventDefault();
  };

  /** Moves the selection as `key` does over the shown rows; false for a key that does not move. */
  const moveBy = (key: string, shiftKey: boolean, from = activeId): boolean => {
    const ui = useUiStore.getState();
    const pageRows = listRef.current?.rowsPerPage() ?? 1;
    const pick = { selected: ui.selection[pane], anchor: ui.selectionAnchor[pane], shownIds: commitIds };
    const move = selectionForKey(key, shiftKey, pick, from, pageRows);
    if (!move) return false;
    ui.selectCommits(pane, move.change.ids, move.change.keepOther);
    if (move.change.anchor !== undefined) ui.setSelectionAnchor(pane, move.change.anchor);
    setCursor(move.cursor);
    listRef.current?.scrollToRow(commitIds.indexOf(move.cursor));
    return true;
  };

  // The End that waited: once the whole history is shown it goes to the last commit; a failure
  // (shown in the pane, with Retry) ends the wait.
  const { hasNextPage, isLoading, error, loadingToEnd } = history;
  useEffect(() => {
    const waiting = pendingEnd.current;
    if (waiting === null) return;
    // A failure (shown with Retry) or a Cancel ends the wait.
    if (error || (hasNextPage && !loadingToEnd)) pendingEnd.current = null;
    else if (!hasNextPage && !isLoading) {
      pendingEnd.current = null;
      moveBy("End", waiting.shiftKey);
    }
  });

  // A press on a row keeps its default (focus) from the row: the list takes the focus itself.
  const onMouseDown = (e: React.MouseEvent<HTMLElement>) => {
    const id = (e.target as Element).closest<HTMLElement>("[data-commit-id]")?.dataset.commitId;
    if (id) setCursor(id);
    e.currentTarget.focus({ preventScroll: true });
  };

  return { listRef, activeId, onKeyDown, onMouseDown };
}

export function CommitListPane({ pane }: { pane: Pane }) {
  const repositoryPath = useRepositoryPath();
  const workspaceHead = useHeadOid();
  const referenceHead = useReferenceHeadOid();
  const headOid = pane === "workspace" ? workspaceHead : referenceHead;
  const workspaceRef = useCurrentBranchRef();
  const referenceBranch = useSelectedReferenceBranch();
  const branchRef = pane === "workspace" ? workspaceRef : (referenceBranch?.id ?? null);
  const history = useCommitHistory(repositoryPath, headOid);
  const { commitIds, isStale, isLoading, error, fetchNextPage, showAhead, loadAhead, retry, loadingToEnd, stopFetchAll } = history;
  // The failure whose retry is on its way: shown until the answer comes.
  const [retried, setRetried] = useState<typeof error>(null);
  useEffect(() => {
    if (retried && !isLoading) setRetried(null);
  }, [retried, isLoading]);
  const failure = error ?? (isLoading ? retried : null);
  const onRetry = () => {
    setRetried(error);
    retry();
  };
  const [squash, setSquash] = useState<SquashState>(SQUASH_CLOSED);
  const { handleMouseDown } = useCommitDragAndDrop({ pane, commitIds, setSquashState: setSquash });
  const dragState: DragState = useUiStore(
    useShallow((s) => ({
      isCustomDragging: s.isCustomDragging,
      draggedCommitIds: s.draggedCommitIds,
      dragSourcePane: s.dragSourcePane,
      dropTarget: s.dropTarget,
    })),
  );
  const busy = usePaneBusy(pane);
  const rowMenu = useCommitListMenu(pane);
  const keys = useListKeys(pane, history);

  // Another branch shown (a switch, or another reference branch): its tip comes into view once
  // its history replaces the old one, wherever the old one was scrolled to.
  const branchShown = useRef(branchRef);
  useEffect(() => {
    if (branchRef === branchShown.current || isStale || commitIds.length === 0) return;
    branchShown.current = branchRef;
    keys.listRef.current?.scrollToRow(0);
  }, [branchRef, isStale, commitIds, keys.listRef]);

  const aheadAnchor = useRef<number | null>(null);
  const onVisibleRangeChange = useCallback(
    ({ last }: { first: number; last: number }) => {
      const { pageSize, showAhead: ahead, anchor, readAhead } = nextPageDecision(last, commitIds.length, aheadAnchor.current);
      aheadAnchor.current = anchor;
      if (pageSize > 0) fetchNextPage(pageSize);
      else showAhead(ahead); // 0: the user has left the end
      if (readAhead) loadAhead();
    },
    [commitIds.length, fetchNextPage, showAhead, loadAhead],
  );

  const renderRow = (index: number, style: CSSProperties) => {
    const id = commitIds[index];
    return (
      <div key={id} style={style}>
        <CommitRowSlot commitId={id} pane={pane} onMouseDown={handleMouseDown} dragState={dragState} />
      </div>
    );
  };

  const isCherryPickTarget =
    dragState.isCustomDragging &&
    dragState.dragSourcePane !== pane &&
    dragState.dropTarget?.type === "cherry-pick" &&
    dragState.dropTarget.id === cherryPickZoneName(pane);

  let list;
  if (commitIds.length === 0 && !isStale && failure) {
    list = <HistoryFailure message={failure.message} first onRetry={onRetry} retrying={failure !== error} />;
  } else if (commitIds.length === 0 && !isStale) {
    list =
      busy || isLoading ? (
        <div className="flex h-full flex-col items-center justify-center gap-2 text-sm text-muted-foreground">
          <Spinner />
          Loading commits...
        </div>
      ) : (
        <EmptyState pane={pane} hasHead={headOid !== null} />
      );
  } else {
    list = (
      <ItemContextMenu items={rowMenu.items} onOpenChange={rowMenu.onOpenChange} openOnMouseDown>
        <div
          data-cherry-pick-zone="true"
          data-pane={pane}
          role="listbox"
          aria-label={`${PANE_NAMES[pane]} commits`}
          aria-multiselectable
          tabIndex={0}
          data-focus-fallback
          aria-activedescendant={keys.activeId ? rowElementId(pane, keys.activeId) : undefined}
          className="relative h-full outline-none focus-visible:ring-1 focus-visible:ring-inset focus-visible:ring-focus"
          onContextMenu={rowMenu.onContextMenu}
          onKeyDown={keys.onKeyDown}
          onMouseDown={keys.onMouseDown}
        >
          <div className={cn("h-full transition-opacity", isStale && "opacity-50 delay-100 duration-200")}>
            <AutoSizer>
              {({ height, width }) => (
                <VirtualCommitList
                  ref={keys.listRef}
                  height={height}
                  width={width}
                  itemCount={commitIds.length}
                  itemHeight={COMMIT_ROW_HEIGHT}
                  renderRow={renderRow}
                  onVisibleRangeChange={onVisibleRangeChange}
                />
              )}
            </AutoSizer>
          </div>
          {isStale && <div data-stale-cover className="absolute inset-0 z-10 cursor-wait" />}
          {isCherryPickTarget && <CherryPickOverlay />}
        </div>
      </ItemContextMenu>
    );
  }

  return (
    <section
      data-pane={pane}
      data-branch={branchRef ?? undefined}
      aria-label={PANE_NAMES[pane]}
      aria-busy={busy || isLoading}
      style={{ "--commit-item-height": `${COMMIT_ROW_HEIGHT}px` } as CSSProperties}
      className={cn("flex h-full min-h-0 flex-col", busy && "pointer-events-none opacity-50")}
    >
      <Header panelType={pane} />
      <TopRows pane={pane} />
      <div data-list-area className="relative min-h-0 flex-1">
        {list}
        {/* Over the list, where the End was pressed: a long history takes a while to reach its end. */}
        {loadingToEnd && (
          <div className="pointer-events-none absolute inset-x-0 top-1/3 z-20 flex justify-center px-4">
            <div
              aria-live="polite"
              data-loading-to-end
              className="flex items-center gap-3 rounded-md border border-border bg-panel px-4 py-3 text-sm text-foreground shadow-lg"
            >
              <Spinner />
              Loading to the last commit: {commitIds.length.toLocaleString("en-US")} commits so far
              <Button
                size="sm"
                variant="outline"
                className="pointer-events-auto"
                // The list keeps the focus: the button goes with the overlay.
                onMouseDown={(e) => e.preventDefault()}
                onClick={stopFetchAll}
              >
                Cancel
              </Button>
            </div>
          </div>
        )}
      </div>
      {failure?.page === "next" && (
        <HistoryFailure message={failure.message} first={false} onRetry={onRetry} retrying={failure !== error} />
      )}
      {squash.isDialogOpen && (
        <SquashDialog
          open
          onOpenChange={(open) => {
            if (!open) setSquash(SQUASH_CLOSED);
          }}
          onConfirm={(message) =>
            squash.isDialogOpen ? squash.onConfirm(message) : Promise.resolve({ success: false, error: { Generic: "Confirm handler not found" } })
          }
          sourceCommits={squash.sourceCommits}
          targetCommit={squash.targetCommit}
        />
      )}
    </section>
  );
}
