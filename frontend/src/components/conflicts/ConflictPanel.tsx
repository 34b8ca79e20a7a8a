// The panel under the file list while a conflicted operation waits for the user.
import { Check, X } from "lucide-react";
import { Button } from "@/components/ui/button";
import { ReasonedButton } from "@/components/ui/reasoned-button";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { getOperationLabel } from "@/components/notifications/operationLabels";
import {
  useConflictMetadata,
  useDiskConflict,
  useGitRepoState,
  useInMemoryConflict,
  useWorkingDirectoryStatus,
} from "@/stores/appStateHooks";
import { REPO_STATE_HEADINGS, conflictHeadline, conflictStatusLine } from "./conflictModel";
import {
  abortExternal,
  abortPaused,
  checkoutConflictToDisk,
  continueExternal,
  continueInMemory,
  continueOnDisk,
} from "./conflictActions";
import { useConflictCounts } from "./useConflictCounts";

function ContinueButton({ enabled, onClick, icon }: { enabled: boolean; onClick(): void; icon?: boolean }) {
  return (
    <ReasonedButton size="sm" enabled={enabled} reason="Resolve all conflicts to continue" onClick={onClick}>
      {icon && <Check className="mr-1 h-4 w-4" aria-hidden />}
      Continue
    </ReasonedButton>
  );
}

export function ConflictPanel() {
  const inMemory = useInMemoryConflict();
  const disk = useDiskConflict();
  const repoState = useGitRepoState();
  const metadata = useConflictMetadata();
  const workingDirectory = useWorkingDirectoryStatus();
  const counts = useConflictCounts(inMemory ? "in-memory" : "workspace");
  const unclean = repoState !== null && repoState.type !== "Clean";
  if (!inMemory && !disk && !unclean) return null;

  const paused = inMemory ?? disk;
  const heading = inMemory
    ? `${getOperationLabel(inMemory.metadata.context, "noun")} Conflicts`
    : (REPO_STATE_HEADINGS[repoState?.type ?? ""] ?? "Operation in progress");
  const headline = conflictHeadline(metadata);
  const status = conflictStatusLine(counts, paused ? { current_step: paused.current_step, total_steps: paused.total_steps } : null);

  return (
    <section className="flex shrink-0 flex-col gap-1 border-t border-border p-2 text-sm" aria-label="Conflict resolution">
      <h2 className="font-semibold">{heading}</h2>
      {headline && <div className="truncate text-xs text-muted-foreground">{headline}</div>}
      <div className="text-xs" role="status">
        {status}
      </div>
      <div className="flex justify-end gap-2">
        {inMemory ? (
          <>
            <Button size="sm" variant="outline" onClick={() => void abortPaused(inMemory.metadata.op_key)}>
              Abort
            </Button>
            <Tooltip>
              <TooltipTrigger asChild>
                <Button size="sm" variant="secondary" onClick={() => checkoutConflictToDisk(inMemory.metadata.op_key, workingDirectory)}>
                  Checkout to Disk
                </Button>
              </TooltipTrigger>
              <TooltipContent>Check out conflict to disk for manual resolution</TooltipContent>
            </Tooltip>
            <ContinueButton
              enabled={counts.canContinue}
              onClick={() => void continueInMemory(inMemory.metadata.op_key, inMemory.changed_files, inMemory.commit_being_applied_oid)}
            />
          </>
        ) : disk ? (
          <>
            <Button size="sm" variant="outline" onClick={() => void abortPaused(disk.metadata.op_key)}>
              Abort
            </Button>
            <ContinueButton enabled={counts.canContinue} onClick={() => void continueOnDisk(disk.metadata.op_key, workingDirectory)} />
          </>
        ) : (
          <>
            <Button size="sm" variant="outline" onClick={() => void abortExternal()}>
              <X className="mr-1 h-4 w-4" aria-hidden />
              Abort
            </Button>
            <ContinueButton enabled={counts.canContinue} onClick={() => void continueExternal()} icon />
          </>
        )}
      </div>
    </section>
  );
}
