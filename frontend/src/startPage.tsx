// Brings the page up: snapshot, log records, the root in strict mode, then the window.
import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { showMainWindow } from "@/bridge/commands";
import { forwardBackendLogs, takeInitialSnapshot } from "@/bridge/startup";
import { ErrorBoundary } from "@/components/frame/ErrorBoundary";
import { failureMessage } from "@/components/notifications/reportFailure";
import { useUiStore } from "@/stores/uiStore";
import { App } from "./App";

export function startPage(container: HTMLElement): Root {
  takeInitialSnapshot();
  forwardBackendLogs().catch((failure) => console.error("Failed to forward the back end's log records:", failure));
  const root = createRoot(container);
  root.render(
    <StrictMode>
      <ErrorBoundary>
        <App />
      </ErrorBoundary>
    </StrictMode>,
  );
  // Not waiting for the first frame: the window shows the page's background meanwhile.
  void showMainWindow().then((result) => {
    if (!result.success) useUiStore.getState().addNotification(failureMessage(result.error), "error");
  });
  return root;
}
