// The preview that follows the pointer while commits are dragged.
import { useDataCacheStore } from "@/stores/dataCacheStore";
import { useUiStore } from "@/stores/uiStore";

/** The hint under the card: "Squash 3 commits", "Cherry-pick 1 commit"; null for other targets. */
export function dropHint(targetType: string | null | undefined, count: number): string | null {
  const verb =
    targetType === "reorder-before" || targetType === "reorder-after"
      ? "Reorder"
      : targetType === "squash"
        ? "Squash"
        : targetType === "cherry-pick"
          ? "Cherry-pick"
          : null;
  return verb ? `${verb} ${count} commit${count > 1 ? "s" : ""}` : null;
}

export function DragOverlay() {
  const isDragging = useUiStore((s) => s.isCustomDragging);
  const ids = useUiStore((s) => s.draggedCommitIds);
  const pointer = useUiStore((s) => s.pointerPosition);
  const dropTarget = useUiStore((s) => s.dropTarget);
  const commits = useDataCacheStore((s) => s.commits);
  if (!isDragging || ids.length === 0) return null;
  const first = ids.map((id) => commits.peek(id)).find((c) => c !== undefined);
  if (!first) return null;
  const hint = dropHint(dropTarget?.type, ids.length);
  return (
    <div
      aria-hidden
      data-drag-overlay
      className="pointer-events-none fixed top-0 left-0 z-[100]"
      style={{ transform: `translate(${pointer.x}px, ${pointer.y}px)` }}
    >
      <div className="flex flex-col items-start gap-2" style={{ transform: "translate(20px, 20px)" }}>
        <div className="relative w-max max-w-[20rem] min-w-[12rem] rounded-md border border-border bg-panel px-3 py-2 shadow-lg select-none">
          {ids.length > 1 && (
            <span className="absolute -top-2 -left-2 flex h-5 min-w-5 items-center justify-center rounded-full bg-primary px-1 text-xs text-primary-foreground">
              {ids.length}
            </span>
          )}
          <div className="flex items-center gap-2">
            <span className="h-2 w-2 shrink-0 rounded-full bg-primary" />
            <span className="truncate text-sm">{first.title}</span>
          </div>
          <div className="truncate pl-4 text-xs text-muted-foreground">{first.author.name}</div>
        </div>
        {hint && <div className="rounded-sm bg-panel px-2 py-0.5 text-xs text-foreground shadow">{hint}</div>}
      </div>
    </div>
  );
}
