// The GitHub service the sign-in talks to, as the page sees it.
import type { AuthenticatedAccount } from "@/types/contracts";

/** The host of every signed-in GitHub account (the back end's build setting of the same name). */
export const GITHUB_HOST = "github.com";

export const hasGitHubAccount = (accounts: AuthenticatedAccount[]) => accounts.some((a) => a.host === GITHUB_HOST);

/**
 * The device-verification address the back end handed over, when it may be opened: https on the
 * GitHub host and nothing else (no credentials in it, no other port). Null otherwise.
 */
export function trustedVerificationUrl(uri: string): string | null {
  let url: URL;
  try {
    url = new URL(uri);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.hostname !== GITHUB_HOST || url.port !== "" || url.username || url.password) return null;
  return url.href;
}
