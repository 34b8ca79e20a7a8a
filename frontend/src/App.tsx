// The root: the frame of the window, the hooks that keep the page in step with the back end,
// and the start-up work of each mount (saved layout and settings, then the handshake).
import { useEffect, useRef } from "react";
import { handshake } from "@/bridge/startup";
import { DragOverlay } from "@/components/frame/DragOverlay";
import { MainView } from "@/components/frame/MainView";
import { OverlayLayer } from "@/components/frame/OverlayLayer";
import { ResizeEdges } from "@/components/frame/ResizeEdges";
import { TitleBar } from "@/components/frame/TitleBar";
import { CommitListPane } from "@/components/history";
import { useCloneCompletion } from "@/components/hub/cloneCompletion";
import { RepositoryHub } from "@/components/hub/RepositoryHub";
import { reportFailure } from "@/components/notifications/reportFailure";
import { ToastStack } from "@/components/notifications/ToastStack";
import { useCompletionToasts } from "@/components/notifications/useCompletionToasts";
import { SignInDialog } from "@/components/options/DeviceAuthDialog";
import { OptionsPanel } from "@/components/options/OptionsPanel";
import { CommandPalette } from "@/components/palette/CommandPalette";
import { useGlobalShortcuts } from "@/components/palette/useGlobalShortcuts";
import { StatusBar } from "@/components/status/StatusBar";
import { SyncButton } from "@/components/sync/SyncButton";
import { useFocusKeeper } from "@/components/ui/focusKeeper";
import { TooltipProvider } from "@/components/ui/tooltip";
import { PublishedUndoDialog } from "@/components/undo/PublishedUndoDialog";
import { startPersistence } from "@/stores/persistence";
import { BranchReconciler, Reconciler, useDiffEviction, useInternalDiskConflictSync } from "@/stores/reconcilers";
import { useConflictStrategyReset } from "@/components/conflicts";
import { WorkflowPane, usePendingCompletions, useWorkspaceStagingSync } from "@/components/staging";
import { RightPanel } from "@/diff/viewer";

/** Runs `effect` once per mounted instance, also under the strict mode's second effect run. */
function useOncePerMount(effect: () => void) {
  const done = useRef(false);
  useEffect(() => {
    if (done.current) return;
    done.current = true;
    effect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

function useSuppressNativeContextMenu() {
  useEffect(() => {
    const prevent = (e: Event) => e.preventDefault();
    window.addEventListener("contextmenu", prevent);
    return () => window.removeEventListener("contextmenu", prevent);
  }, []);
}

/**
 * The hooks that follow the back end's state. They live in a component of their own so that a
 * broadcast re-renders only what reads the changed state, not the whole frame.
 */
export function StateFollowers() {
  useCompletionToasts();
  useCloneCompletion();
  useDiffEviction();
  BranchReconciler();
  Reconciler();
  useInternalDiskConflictSync();
  // A completion report settles the work that waited for it before the staging basis is checked.
  usePendingCompletions();
  useWorkspaceStagingSync();
  useConflictStrategyReset();
  return null;
}

// The four workflow panels: the two commit panes, the staging and diff panes.
const WORKFLOW_PANELS = {
  workspace: <CommitListPane pane="workspace" />,
  reference: <CommitListPane pane="reference" />,
  staging: <WorkflowPane />,
  terminal: <RightPanel />,
};

export function App() {
  useSuppressNativeContextMenu();
  useGlobalShortcuts();
  useFocusKeeper();
  useOncePerMount(() => void startPersistence().catch((f) => reportFailure("Failed to load the saved layout:", f)));
  useOncePerMount(() => void handshake().catch((f) => reportFailure("Could not connect to the back end:", f)));

  return (
    <TooltipProvider delayDuration={400}>
      <StateFollowers />
      <div className="flex h-screen flex-col overflow-hidden bg-background text-foreground">
        <ResizeEdges />
        <TitleBar syncButton={<SyncButton />} />
        <main className="relative min-h-0 flex-1">
          <MainView workflowPanels={WORKFLOW_PANELS} />
          <OverlayLayer>
            <CommandPalette />
            <RepositoryHub />
            <OptionsPanel />
            <SignInDialog />
          </OverlayLayer>
        </main>
        <StatusBar />
        <ToastStack />
        <PublishedUndoDialog />
        <DragOverlay />
      </div>
    </TooltipProvider>
  );
}
