// The entries of the sync button for the current state, with their actions, and the force-push
// confirmation they may ask for.
import { useCallback, useMemo, useState, type ComponentType } from "react";
import { Check, CloudUpload, Download, GitMerge, Globe, RefreshCw, Upload } from "lucide-react";
import {
  fastForwardBranch,
  fetchFromRemote,
  mergeBranch,
  pushToRemote,
  rebaseBranch,
  resetBranchToRef,
  type CommandResult,
} from "@/bridge/commands";
import { callCommand } from "@/components/notifications/reportFailure";
import { useNotify } from "@/components/notifications/useNotify";
import {
  useCurrentBranch,
  useHasRemotes,
  useIsBusy,
  useSyncStatus,
  useWorkingDirectoryStatus,
} from "@/stores/appStateHooks";
import { useAppStateStore } from "@/stores/appStateStore";
import { pausedOf } from "@/stores/appStateViews";
import { useUiStore } from "@/stores/uiStore";
import { chooseSyncEntries, type SyncEntryKey } from "./syncEntries";

export interface SyncEntry {
  key: SyncEntryKey;
  label: string;
  icon: ComponentType<{ className?: string }>;
  action?: () => void;
  disabled?: boolean;
  className?: string;
}

export interface ForcePushConfirmation {
  isOpen: boolean;
  remoteName: string;
  branchName: string;
  onConfirm: () => void;
  onCancel: () => void;
}

export const PUBLISH_REPOSITORY_NOTICE =
  "Publishing is not yet implemented. Please add a remote manually using: git remote add origin <url>";

const DESTRUCTIVE = "text-orange-400";

/** Sends a sync command; a refusal of the back end becomes an error toast. */
const send = (prefix: string, call: () => Promise<CommandResult<null>>) => void callCommand(prefix, call);

export function useSyncActions(): {
  mainAction: SyncEntry;
  dropdownActions: SyncEntry[];
  forcePushConfirmation: ForcePushConfirmation;
} {
  const busy = useIsBusy();
  const paused = useAppStateStore((s) => pausedOf(s.applicationState?.processor_status) !== null);
  const hasRemotes = useHasRemotes();
  const status = useSyncStatus();
  const branch = useCurrentBranch();
  const workingFiles = useWorkingDirectoryStatus();
  const setDirtyWorkspaceContext = useUiStore((s) => s.setDirtyWorkspaceContext);
  const notify = useNotify();
  const [confirmation, setConfirmation] = useState<{ remoteName: string; branchName: string } | null>(null);

  const remote = status?.remote_name ?? "origin";

  const entries = useMemo(() => {
    /** The current branch and its upstream, or null after logging why the action cannot run. */
    const tracked = (verb: string) => {
      if (!branch || !branch.upstreamId) {
        console.error(`Cannot ${verb}: no current branch or no upstream`);
        return null;
      }
      return { id: branch.id, upstream: branch.upstreamId };
    };
    const table: Record<SyncEntryKey, SyncEntry> = {
      "publish-repository": {
        key: "publish-repository",
        label: "Publish Repository",
        icon: Globe,
        action: () => notify.info(PUBLISH_REPOSITORY_NOTICE),
      },
      publish: {
        key: "publish",
        label: `Publish to ${remote}`,
        icon: CloudUpload,
        action: () => send("Publish failed:", () => pushToRemote("", "Default", true)),
      },
      fetch: {
        key: "fetch",
        label: "Fetch",
        icon: RefreshCw,
        action: () => send("Fetch failed:", () => fetchFromRemote()),
      },
      push: {
        key: "push",
        label: "Push",
        icon: Upload,
        action: () => send("Push failed:", () => pushToRemote("", "Default", false)),
      },
      "force-push": {
        key: "force-push",
        label: "Force Push",
        icon: Upload,
        className: DESTRUCTIVE,
        action: () => setConfirmation({ remoteName: remote, branchName: branch?.displayName ?? "current branch" }),
      },
      "fast-forward": {
        key: "fast-forward",
        label: "Pull (Fast-forward)",
        icon: Download,
        action: () => {
          const t = tracked("fast-forward");
          if (!t) return;
          if ((workingFiles?.length ?? 0) > 0) {
            setDirtyWorkspaceContext({
              intendedAction: "other",
              payload: { operation: "fast_forward", branch_to_update: t.id, target_ref: t.upstream },
            });
            return;
          }
          send("Fast-forward failed:", () => fastForwardBranch({ branch_to_update: t.id, target_ref: t.upstream }));
        },
      },
      "reset-to-remote": {
        key: "reset-to-remote",
        label: "Reset to remote",
        icon: RefreshCw,
        className: DESTRUCTIVE,
        action: () => {
          const t = tracked("reset");
          if (t) send("Reset failed:", () => resetBranchToRef({ branch_to_reset: t.id, target_ref: t.upstream }));
        },
      },
      "pull-rebase": {
        key: "pull-rebase",
        label: "Pull (Rebase)",
        icon: Download,
        action: () => {
          const t = tracked("rebase");
          if (t) send("Rebase failed:", () => rebaseBranch({ base_branch_ref: t.upstream, branch_to_rebase_ref: t.id }));
        },
      },
      "pull-merge": {
        key: "pull-merge",
        label: "Pull (Merge Commit)",
        icon: Download,
        action: () => {
          const t = tracked("merge");
          if (t) send("Merge failed:", () => mergeBranch({ source_branch_ref: t.upstream, target_branch_ref: t.id }));
        },
      },
      "up-to-date": { key: "up-to-date", label: "Up to date", icon: Check, disabled: true },
      processing: { key: "processing", label: "Processing...", icon: RefreshCw, disabled: true },
      "awaiting-resolution": { key: "awaiting-resolution", label: "Resolve conflicts to continue", icon: GitMerge, disabled: true },
    };
    return table;
  }, [remote, branch, workingFiles, setDirtyWorkspaceContext, notify]);

  const choice = chooseSyncEntries(paused ? "paused" : busy ? "busy" : "idle", hasRemotes, status);

  const onConfirm = useCallback(() => {
    if (confirmation) send("Force push failed:", () => pushToRemote("", "ForceWithLease", false));
    setConfirmation(null);
  }, [confirmation]);
  const onCancel = useCallback(() => setConfirmation(null), []);

  return {
    mainAction: entries[choice.main],
    dropdownActions: choice.dropdown.map((key) => entries[key]),
    forcePushConfirmation: {
      isOpen: confirmation !== null,
      remoteName: confirmation?.remoteName ?? remote,
      branchName: confirmation?.branchName ?? branch?.displayName ?? "current branch",
      onConfirm,
      onCancel,
    },
  };
}
