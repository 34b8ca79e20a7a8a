// The rows above a pane's commit list: the working-directory row, the Git LFS notice and the
// row of an operation paused on an in-memory conflict.
import type React from "react";
import { FileStack, GitCommitHorizontal, LoaderCircle, TriangleAlert } from "lucide-react";
import { getOperationLabel } from "@/components/notifications/operationLabels";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { cn } from "@/components/ui/cn";
import { useAppStateStore } from "@/stores/appStateStore";
import type { OperationType } from "@/types/contracts";

/** Enter or Space on a focused row button: the same as a press of the left button. */
const onActivateKey = (act?: () => void) => (e: React.KeyboardEvent) => {
  if (e.key !== "Enter" && e.key !== " ") return;
  e.preventDefault();
  act?.();
};

const fileCountText = (n: number) => (n === 0 ? "No files uncommitted" : n === 1 ? "1 file uncommitted" : `${n} files uncommitted`);

/**
 * The working-directory row. "writing" stands while an operation writes the working tree (a
 * checkout of thousands of files): a status scan then counts every file not reached yet as a
 * change, so the row gives no count and no warning colour until the operation has ended.
 */
export function WorkingDirectoryRow({
  state,
  fileCount,
  onMouseDown,
}: {
  state: "dirty" | "clean" | "writing" | "reference-spacer";
  fileCount: number;
  onMouseDown?: () => void;
}) {
  if (state === "reference-spacer") {
    return (
      <div className="flex h-[var(--header-height)] shrink-0 items-center gap-2 px-3 text-sm text-muted-foreground italic">
        <GitCommitHorizontal className="h-4 w-4" aria-hidden />
        Drag commits to cherry-pick
      </div>
    );
  }
  const dirty = state === "dirty";
  const writing = state === "writing";
  return (
    <button
      type="button"
      data-working-directory={state}
      onMouseDown={(e) => {
        if (e.button === 0) onMouseDown?.();
      }}
      onKeyDown={onActivateKey(onMouseDown)}
      className={cn(
        "flex h-[var(--header-height)] w-full shrink-0 cursor-pointer items-center gap-2 px-3 text-left text-sm font-semibold",
        dirty ? "bg-yellow-500/10 text-yellow-300 hover:bg-yellow-500/20" : "bg-panel hover:bg-accent",
        writing && "font-normal text-muted-foreground",
      )}
    >
      {writing ? <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden /> : <FileStack className="h-4 w-4" aria-hidden />}
      {writing ? "Working tree being written..." : fileCountText(fileCount)}
    </button>
  );
}

export function LfsBanner() {
  const status = useAppStateStore((s) => s.applicationState?.view_model.lfs_status ?? "NotUsed");
  if (status !== "Active" && status !== "Misconfigured") return null;
  const active = status === "Active";
  return (
    <div
      role="note"
      className={cn(
        "flex shrink-0 items-start gap-2 px-3 py-1.5",
        active ? "bg-yellow-500/10 text-yellow-300" : "bg-red-500/10 text-red-300",
      )}
    >
      <TriangleAlert className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
      <div className="flex flex-col">
        <span className="text-sm font-semibold">{active ? "This repository uses Git LFS" : "Git LFS is misconfigured"}</span>
        <span className="text-xs text-muted-foreground">
          {active ? "Full LFS support is not yet available" : "LFS filter not configured - files may not be properly synchronized"}
        </span>
      </div>
    </div>
  );
}

export function conflictRowDetail(currentStep: number, totalSteps: number, conflictedFileCount: number): string {
  if (totalSteps > 1) return `${currentStep} of ${totalSteps}`;
  return conflictedFileCount === 1 ? "1 conflict" : `${conflictedFileCount} conflicts`;
}

export function ConflictRow({
  opType,
  currentStep,
  totalSteps,
  conflictedFileCount,
  onMouseDown,
}: {
  opKey: string;
  opType: OperationType;
  currentStep: number;
  totalSteps: number;
  conflictedFileCount: number;
  onMouseDown: () => void;
}) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <button
          type="button"
          data-conflict-row
          onMouseDown={(e) => {
            if (e.button === 0) onMouseDown();
          }}
          onKeyDown={onActivateKey(onMouseDown)}
          className="flex h-[var(--header-height)] w-full shrink-0 cursor-pointer items-center gap-2 bg-orange-500/10 px-3 text-left text-orange-300 hover:bg-orange-500/20"
        >
          <TriangleAlert className="h-4 w-4 shrink-0" aria-hidden />
          <span className="flex min-w-0 flex-col leading-tight">
            <span className="truncate text-sm font-semibold">{getOperationLabel(opType, "inProgress")}</span>
            <span className="text-xs">{conflictRowDetail(currentStep, totalSteps, conflictedFileCount)}</span>
          </span>
        </button>
      </TooltipTrigger>
      <TooltipContent>{`Click to view conflicts for this ${String(opType?.type ?? "").toLowerCase()} operation`}</TooltipContent>
    </Tooltip>
  );
}
