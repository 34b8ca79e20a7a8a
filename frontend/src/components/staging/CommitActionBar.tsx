// The bar under the message boxes: what a commit or split would hold, and its buttons.
import { Button } from "@/components/ui/button";
import { ReasonedButton } from "@/components/ui/reasoned-button";
import { useIsBusy } from "@/stores/appStateHooks";
import type { WorkflowContext } from "@/stores/workflowContext";

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function stagedSummary(staged: number, partial: number): string {
  const parts = [staged > 0 && plural(staged, "complete file"), partial > 0 && plural(partial, "partial file")].filter(Boolean);
  return parts.length > 0 ? parts.join(" and ") : "No files staged";
}

function IdleButton({ label, onClick, idle, blocked }: { label: string; onClick(): void; idle: boolean; blocked?: string | null }) {
  return (
    <ReasonedButton size="sm" enabled={idle && !blocked} reason={blocked || "An operation is currently in progress"} onClick={onClick}>
      {label}
    </ReasonedButton>
  );
}

export interface CommitActionBarProps {
  context: WorkflowContext;
  stagedCount: number;
  partialCount: number;
  chosenCount: number;
  listedCount: number;
  /** Why the chosen files cannot be committed, or null. */
  commitBlocked?: string | null;
  onCommit(): void;
  onSplit(isReword: boolean): void;
  onCancel(): void;
}

export function CommitActionBar(p: CommitActionBarProps) {
  const idle = !useIsBusy();
  const bar = (children: React.ReactNode) => (
    <div className="flex h-[35px] shrink-0 items-center justify-between gap-2 border-t border-border px-2 text-xs">{children}</div>
  );
  if (p.context.type === "workspace") {
    return bar(
      <>
        <div className="flex min-w-0 flex-col leading-tight">
          <span className="font-medium">Create Commit</span>
          <span className="truncate text-muted-foreground">{stagedSummary(p.stagedCount, p.partialCount)}</span>
        </div>
        <IdleButton label="Commit" onClick={p.onCommit} idle={idle} blocked={p.commitBlocked} />
      </>,
    );
  }
  if (p.context.type === "split_or_reword_commit") {
    const reword = p.chosenCount === 0 || p.chosenCount === p.listedCount;
    return bar(
      <>
        <div className="flex min-w-0 flex-col leading-tight">
          <span className="font-medium">{reword ? "Reword Commit" : "Split Commit"}</span>
          <span className="truncate text-muted-foreground">
            {reword ? "Select files to split off" : `${p.chosenCount} files to new, ${p.listedCount - p.chosenCount} to original`}
          </span>
        </div>
        <div className="flex gap-2">
          <Button size="sm" variant="outline" onClick={p.onCancel}>
            Cancel
          </Button>
          <IdleButton label={reword ? "Reword" : "Split"} onClick={() => p.onSplit(reword)} idle={idle} />
        </div>
      </>,
    );
  }
  if (p.context.type === "in_memory_conflict") return bar(null);
  return null;
}
