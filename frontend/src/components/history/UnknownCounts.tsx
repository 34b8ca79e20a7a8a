// The mark shown where a branch's ahead/behind counts could not be made: unknown, never "up to date".
import { ArrowDownUp } from "lucide-react";

export const UNKNOWN_COUNTS_LABEL = "Ahead/behind unknown: a commit between the branch and its upstream cannot be read";

export function hasUnknownCounts(branch: { ahead: number | null; behind: number | null }): boolean {
  return branch.ahead === null || branch.behind === null;
}

export function UnknownCounts({ className }: { className?: string }) {
  return (
    <span className={className} role="img" aria-label={UNKNOWN_COUNTS_LABEL} title={UNKNOWN_COUNTS_LABEL}>
      <ArrowDownUp className="inline h-3 w-3" aria-hidden />?
    </span>
  );
}
