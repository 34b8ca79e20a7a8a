// The page's connection to the back end (imported on its own, not through the bridge index,
// since it reaches into the stores): the injected snapshot, the two state events, the back
// end's log records and the ready handshake.
import { commandRejectedMessage } from "@/components/notifications/formatFailure";
import { callCommand } from "@/components/notifications/reportFailure";
import { applyStatePayload } from "@/stores/appStateStore";
import { useUiStore } from "@/stores/uiStore";
import type { BackendEvent, UnifiedStatePayload } from "@/types/contracts";
import { frontendReady } from "./commands";
import { BACKEND_EVENT, LOG_EVENT, LogLevel, STATE_CHANGED_EVENT, listen } from "./host";

declare global {
  interface Window {
    __INITIAL_STATE_PAYLOAD__?: UnifiedStatePayload;
  }
}

/** Takes over the snapshot the host defined before this module ran; it is read once. */
export function takeInitialSnapshot(): void {
  if (typeof window === "undefined" || window.__INITIAL_STATE_PAYLOAD__ === undefined) {
    console.log("No initial state payload found - frontend will wait for first broadcast");
    return;
  }
  const payload = window.__INITIAL_STATE_PAYLOAD__;
  delete window.__INITIAL_STATE_PAYLOAD__;
  console.log("Pre-render hydration: AppRepoStatus =", payload?.app_repo_status?.type ?? "unknown");
  applyStatePayload(payload);
}

let listenersRegistered = false;

/** For tests: a fresh page life. */
export function resetBackendListeners(): void {
  listenersRegistered = false;
}

function onBackendEvent(event: BackendEvent): void {
  console.warn("Received ephemeral backend event:", event);
  if (event?.type === "CommandRejected") useUiStore.getState().addNotification(commandRejectedMessage(event), "error");
  if (event?.type === "Notice") useUiStore.getState().addNotification(event.payload.message, "error");
}

/** Subscribes to both state events, once per page life; resolves when both subscriptions exist. */
export async function registerBackendListeners(): Promise<void> {
  if (listenersRegistered) return;
  listenersRegistered = true;
  await listen<UnifiedStatePayload>(STATE_CHANGED_EVENT, (e) => applyStatePayload(e.payload));
  await listen<BackendEvent>(BACKEND_EVENT, (e) => onBackendEvent(e.payload));
}

// eslint-disable-next-line no-control-regex
const TERMINAL_SEQUENCE = /[\u001b\u009b][[()#;?]*(?:[0-9]{1,4}(?:;[0-9]{0,4})*)?[0-9A-ORZcf-nqry=><]/g;

export function stripTerminalSequences(text: string): string {
  return text.replace(TERMINAL_SEQUENCE, "");
}

/** Writes one log record of the back end to the page console. */
export function writeBackendLog(record: { level: number; message: string }): void {
  const text = stripTerminalSequences(String(record.message ?? ""));
  switch (record.level) {
    case LogLevel.Trace:
      console.log(text);
      break;
    case LogLevel.Debug:
      console.debug(text);
      break;
    case LogLevel.Info:
      console.info(text);
      break;
    case LogLevel.Warn:
      console.warn(text);
      break;
    case LogLevel.Error:
      console.error(text);
      break;
    default:
      throw new Error(`unknown log level ${record.level}`);
  }
}

export function forwardBackendLogs(): Promise<unknown> {
  return listen<{ level: number; message: string }>(LOG_EVENT, (e) => writeBackendLog(e.payload));
}

/** The end of start-up: listeners first, then the back end may start broadcasting. */
export async function handshake(): Promise<void> {
  await registerBackendListeners();
  console.log("[Handshake] Frontend listener is ready. Notifying backend.");
  await callCommand("Could not connect to the back end:", frontendReady);
}
