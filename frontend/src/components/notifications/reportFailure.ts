// Every failed call to the back end ends here: one console line and one error toast.
import { isBackendError } from "@/bridge/commands";
import { useUiStore } from "@/stores/uiStore";
import type { BackendError, CommandResult } from "@/types/contracts";
import { formatFailure } from "./formatFailure";

/** The text of any failure: a back-end error value, an exception, or a plain rejection text. */
export function failureMessage(failure: unknown): string {
  if (isBackendError(failure)) return formatFailure(failure);
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure || "An error occurred";
  if (failure === null || failure === undefined) return "An unknown error occurred";
  try {
    return JSON.stringify(failure);
  } catch {
    return String(failure);
  }
}

/** "<prefix> <text>", or the text alone when it already begins with the prefix. */
export function prefixedMessage(prefix: string, text: string): string {
  return text.startsWith(prefix) ? text : `${prefix} ${text}`;
}

/** Logs `prefix` with the failure and shows "<prefix> <text>" as an error toast. */
export function reportFailure(prefix: string, failure: unknown): void {
  console.error(prefix, failure);
  useUiStore.getState().addNotification(prefixedMessage(prefix, failureMessage(failure)), "error");
}

export const asBackendError = (failure: unknown): BackendError =>
  isBackendError(failure) ? failure : { Generic: failureMessage(failure) };

/**
 * Runs a command wrapper and never rejects: a {success: false} answer and an exception both
 * become an error toast and a failed result.
 */
export async function callCommand<T>(prefix: string, call: () => Promise<CommandResult<T>>): Promise<CommandResult<T>> {
  try {
    const result = await call();
    if (!result.success) reportFailure(prefix, result.error);
    return result;
  } catch (failure) {
    reportFailure(prefix, failure);
    return { success: false, error: asBackendError(failure) };
  }
}

/** Runs a host call that answers nothing of interest; false (and a toast) when it failed. */
export async function callHost(prefix: string, call: () => Promise<unknown>): Promise<boolean> {
  try {
    await call();
    return true;
  } catch (failure) {
    reportFailure(prefix, failure);
    return false;
  }
}
