// The bar at the bottom of the window: what the back end is doing and the repository's own state.
import type { ComponentType } from "react";
import { CircleAlert, CircleCheck, GitMerge, History, LoaderCircle, Lock } from "lucide-react";
import { cancelOperation, restartApplication } from "@/bridge/commands";
import { callCommand, callHost } from "@/components/notifications/reportFailure";
import { Button } from "@/components/ui/button";
import { CancelOperationButton } from "@/components/ui/cancel-operation-button";
import { cn } from "@/components/ui/cn";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { useGitRepoState, useLockInfo, useProcessorStatus } from "@/stores/appStateHooks";
import { useAppStateStore } from "@/stores/appStateStore";
import type { GitRepoState, OperationProgress } from "@/types/contracts";
import { getOperationLabel } from "@/components/notifications/operationLabels";
import { cancellableOperation, computeActivity, currentOperation, type ActivityKind } from "./activity";

const KIND_LOOK: Record<ActivityKind, { icon: ComponentType<{ className?: string }>; colour: string; spin?: boolean }> = {
  loading: { icon: LoaderCircle, colour: "text-blue-400", spin: true },
  conflict: { icon: GitMerge, colour: "text-orange-400" },
  error: { icon: CircleAlert, colour: "text-destructive" },
  idle: { icon: CircleCheck, colour: "text-muted-foreground" },
};

function ProgressText({ progress }: { progress: OperationProgress }) {
  const step = progress.step;
  return (
    <span className="flex min-w-0 items-center gap-1.5 truncate">
      {progress.total_steps > 0 && (
        <span className="text-xs text-muted-foreground">
          {progress.current_step}/{progress.total_steps}
        </span>
      )}
      {step.type === "FileCheckout" ? (
        <span className="truncate">
          {step.payload.label}: <span className="font-mono">{step.payload.file_name}</span>
        </span>
      ) : (
        <span className="truncate">{step.payload.label}</span>
      )}
    </span>
  );
}

function ActivityIndicator() {
  const appStatus = useAppStateStore((s) => s.applicationState?.app_repo_status ?? null);
  const processor = useProcessorStatus();
  const activity = computeActivity(appStatus, processor);
  const look = KIND_LOOK[activity.kind];
  const Icon = look.icon;
  const showProgress = activity.progress && (activity.kind === "loading" || activity.kind === "conflict");
  const body = (
    <div data-activity={activity.kind} className={cn("flex min-w-0 items-center gap-2", activity.description && "cursor-help")}>
      <Icon className={cn("h-4 w-4 shrink-0", look.colour, look.spin && "animate-spin")} aria-hidden />
      {showProgress ? (
        <ProgressText progress={activity.progress!} />
      ) : (
        <span className={cn("truncate font-medium", activity.kind === "conflict" && look.colour)}>{activity.text}</span>
      )}
    </div>
  );
  if (!activity.description) return body;
  return (
    <Tooltip>
      <TooltipTrigger asChild>{body}</TooltipTrigger>
      <TooltipContent>{activity.description}</TooltipContent>
    </Tooltip>
  );
}

const REPO_STATE_LABEL: Record<Exclude<GitRepoState["type"], "Locked" | "Clean">, string> = {
  Rebasing: "Rebasing",
  Merging: "Merging",
  CherryPicking: "Cherry-picking",
  Reverting: "Reverting",
};

function RepositoryStateIndicator() {
  const state = useGitRepoState();
  const noRepository = useAppStateStore((s) => s.applicationState?.app_repo_status.type === "None");
  const operation = currentOperation(useProcessorStatus());
  // Without a repository there is no Git state to tell.
  if (noRepository) return null;
  if (!state) return <div aria-hidden className="h-4 w-32 animate-pulse rounded bg-muted" />;
  if (state.type === "Clean" && operation) {
    // One of ours runs (or waits on a conflict): the bar's two sides tell the same story.
    const noun = getOperationLabel(operation.metadata.context, "noun");
    return operation.paused ? (
      <span data-repository-state="paused" className="flex items-center gap-1.5 font-medium text-orange-400">
        <GitMerge className="h-4 w-4" aria-hidden />
        {noun} paused
      </span>
    ) : (
      <span data-repository-state="running" className="flex items-center gap-1.5 font-medium text-blue-400">
        <LoaderCircle className="h-4 w-4" aria-hidden />
        {noun} in progress
      </span>
    );
  }
  if (state.type === "Clean") {
    // The Git state only: no merge, rebase, cherry-pick or revert is under way. Files may well be
    // uncommitted (the list says how many), so this never reads as if the tree were clean.
    return (
      <span className="flex items-center gap-1.5 font-medium text-muted-foreground">
        <CircleCheck className="h-4 w-4" aria-hidden />
        No operation in progress
      </span>
    );
  }
  if (state.type === "Locked") {
    const label = (
      <span className="flex items-center gap-1.5 font-medium text-red-400">
        <Lock className="h-4 w-4" aria-hidden />
        {state.title || "Locked"}
      </span>
    );
    return state.description ? (
      <Tooltip>
        <TooltipTrigger asChild>{label}</TooltipTrigger>
        <TooltipContent>{state.description}</TooltipContent>
      </Tooltip>
    ) : (
      label
    );
  }
  return (
    <span className="flex items-center gap-1.5 font-medium text-yellow-400">
      <GitMerge className="h-4 w-4" aria-hidden />
      {REPO_STATE_LABEL[state.type]}
    </span>
  );
}

function CancelButton() {
  const operation = cancellableOperation(useProcessorStatus());
  if (!operation) return null;
  return (
    <CancelOperationButton
      onCancel={() => void callCommand("Failed to cancel operation:", () => cancelOperation(operation.op_key))}
    />
  );
}

function LockNotice() {
  const lock = useLockInfo();
  if (!lock) return null;
  return (
    <span className="flex items-center gap-2">
      <span className="text-xs text-muted-foreground">A critical error occurred. Please refresh.</span>
      <Button variant="outline" size="xs" onClick={() => void callHost("Could not restart the application:", restartApplication)}>
        Refresh
      </Button>
    </span>
  );
}

export function StatusBar() {
  const exists = useAppStateStore((s) => s.applicationState !== null);
  if (!exists) return null;
  return (
    <footer
      role="status"
      aria-label="Status bar"
      className="grid shrink-0 grid-cols-[1fr_auto_1fr] items-center gap-4 border-t border-border bg-panel px-3 text-xs"
      style={{ height: "var(--status-bar-height, 35px)" }}
    >
      <div className="flex min-w-0 justify-start">
        <ActivityIndicator />
      </div>
      <div className="flex justify-center">
        <RepositoryStateIndicator />
      </div>
      <div className="flex min-w-0 items-center justify-end gap-2">
        <LockNotice />
        <CancelButton />
        <Button variant="ghost" size="icon" aria-label="History" className="h-6 w-6">
          <History className="h-4 w-4" />
        </Button>
      </div>
    </footer>
  );
}
