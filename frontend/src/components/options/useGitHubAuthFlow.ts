// The GitHub sign-in as the page runs it: one flow at a time, its device code shown in the
// device-authorization dialog, its outcome as one toast.
import { create } from "zustand";
import { authenticateWithGithub, cancelAuthenticationCommand, removeAuthentication } from "@/bridge/commands";
import { useUiStore } from "@/stores/uiStore";
import type { BackendError } from "@/types/contracts";

interface SignInState {
  /** The flow whose call has not ended yet, or null. */
  runningFlow: number | null;
  /** The flow whose code the dialog shows, or null. */
  shownFlow: number | null;
}

export const useSignInStore = create<SignInState>()(() => ({ runningFlow: null, shownFlow: null }));

let nextFlow = 1;

/** For tests: no flow runs or shows. */
export function resetSignIn(): void {
  useSignInStore.setState({ runningFlow: null, shownFlow: null });
}

const notify = (message: string, variant: "success" | "error" | "info") =>
  useUiStore.getState().addNotification(message, variant);

export function signInFailureMessage(error: BackendError): string {
  if ("AuthenticationRequired" in error) return "Authentication was cancelled or expired. Please try again.";
  if ("NetworkError" in error) return "Network error during authentication. Please check your connection and try again.";
  if ("ExternalServiceError" in error) {
    const { service, message } = error.ExternalServiceError;
    // The desktop keyring's reply says in full what went wrong and what to do.
    return service === "Desktop keyring" ? message : `GitHub API error: ${message}`;
  }
  return "Authentication failed due to an internal error. Please try again.";
}

/** Closes the dialog when it shows this flow's code; a later flow's dialog stays. */
function hideDialogOf(flow: number) {
  if (useSignInStore.getState().shownFlow !== flow) return;
  useSignInStore.setState({ shownFlow: null });
  useUiStore.getState().hideAuthModal();
}

/** Starts a sign-in unless one is running already. */
export async function beginAuthentication(): Promise<void> {
  if (useSignInStore.getState().runningFlow !== null) return;
  const flow = nextFlow++;
  useSignInStore.setState({ runningFlow: flow });
  try {
    const result = await authenticateWithGithub((details) => {
      if (useSignInStore.getState().runningFlow !== flow) return;
      useSignInStore.setState({ shownFlow: flow });
      useUiStore.getState().showAuthModal(details);
    });
    hideDialogOf(flow);
    if (result.success) notify(`Successfully authenticated as ${result.data.username} on ${result.data.host}`, "success");
    else notify(signInFailureMessage(result.error), "error");
  } catch (failure) {
    console.error("Unexpected error during authentication:", failure);
    hideDialogOf(flow);
    notify("An unexpected error occurred during authentication. Please try again.", "error");
  } finally {
    if (useSignInStore.getState().runningFlow === flow) useSignInStore.setState({ runningFlow: null });
  }
}

/** Asks the back end to stop the running sign-in and closes the dialog. */
export async function cancelAuthentication(): Promise<void> {
  try {
    await cancelAuthenticationCommand();
  } catch (failure) {
    console.error("Error cancelling authentication:", failure);
  }
  useSignInStore.setState({ shownFlow: null });
  useUiStore.getState().hideAuthModal();
  notify("Authentication cancelled", "info");
}

export async function removeAccount(host: string, username: string): Promise<void> {
  try {
    const result = await removeAuthentication(host, username);
    if (result.success) notify(`Removed ${username}@${host}`, "success");
    else notify("Failed to remove account", "error");
  } catch (failure) {
    console.error("Error removing account:", failure);
    notify("Failed to remove account", "error");
  }
}

export function useGitHubAuthFlow() {
  const running = useSignInStore((s) => s.runningFlow !== null);
  return { beginAuthentication, cancelAuthentication, isAuthenticating: running };
}
