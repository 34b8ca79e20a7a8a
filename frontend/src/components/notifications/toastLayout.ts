// Which toasts are drawn, in which phase and where, at a given moment.
import type { Notification, NotificationVariant } from "@/stores/uiStore";

export const TOAST_LIMIT = 10;
export const toastDuration: Record<NotificationVariant, number> = { success: 1000, error: 2000, info: 1000 };
export const ENTER_MS = 100;
export const EXIT_MS = 500;
export const DEFAULT_TOAST_HEIGHT = 56;
export const TOAST_GAP = 8;
export const RECHECK_SLACK_MS = 50;

export type ToastPhase = "entering" | "visible" | "exiting";

export interface PlacedToast {
  notification: Notification;
  phase: ToastPhase;
  offset: number;
}

export interface ToastLayout {
  toasts: PlacedToast[];
  /** When to evaluate again (absolute ms), or null when nothing will change by itself. */
  nextCheckAt: number | null;
}

const durationOf = (n: Notification) => toastDuration[n.variant] ?? toastDuration.info;

export function computeToastLayout(
  notifications: Notification[],
  now: number,
  heights: ReadonlyMap<string, number> = new Map(),
): ToastLayout {
  const kept = notifications.slice(-TOAST_LIMIT).filter((n) => now - n.timestamp < durationOf(n) + EXIT_MS);
  const toasts: PlacedToast[] = [];
  let offset = 0;
  for (let i = kept.length - 1; i >= 0; i--) {
    const n = kept[i];
    const age = now - n.timestamp;
    const d = durationOf(n);
    const phase: ToastPhase = age < ENTER_MS ? "entering" : age >= d ? "exiting" : "visible";
    toasts.unshift({ notification: n, phase, offset });
    offset += (heights.get(n.id) ?? DEFAULT_TOAST_HEIGHT) + TOAST_GAP;
  }
  let next: number | null = null;
  for (const n of kept) {
    const d = durationOf(n);
    for (const moment of [n.timestamp + ENTER_MS, n.timestamp + d, n.timestamp + d + EXIT_MS]) {
      if (moment > now && (next === null || moment < next)) next = moment;
    }
  }
  return { toasts, nextCheckAt: next === null ? null : next + RECHECK_SLACK_MS };
}
