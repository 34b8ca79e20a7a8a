// Shows the device code of a running GitHub sign-in and opens the verification page.
import { useEffect, useRef, useState } from "react";
import { CircleCheckBig, Copy, ExternalLink } from "lucide-react";
import { openUrl } from "@/bridge/host";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { useUiStore } from "@/stores/uiStore";
import { copyText } from "@/components/notifications/clipboard";
import { failureMessage } from "@/components/notifications/reportFailure";
import type { DeviceAuthDetails } from "@/types/contracts";
import { GITHUB_HOST, trustedVerificationUrl } from "./github";
import { cancelAuthentication } from "./useGitHubAuthFlow";

export const COPIED_MS = 2000;
export const DEVICE_CODE_LIFETIME_S = 900;

/** "15 minutes", "1 minute", "45 seconds"; absent or 0 reads as 15 minutes. */
export function expiryText(expiresIn: number | null | undefined): string {
  if (!expiresIn) return "15 minutes";
  const m = Math.floor(expiresIn / 60);
  if (m > 0) return `${m} minute${m === 1 ? "" : "s"}`;
  const s = Math.floor(expiresIn);
  return `${s} second${s === 1 ? "" : "s"}`;
}

export function DeviceAuthDialog({
  isOpen,
  onClose,
  details,
}: {
  isOpen: boolean;
  onClose: () => void;
  details: DeviceAuthDetails | null;
}) {
  const [copied, setCopied] = useState(false);
  /** The address to open by hand once the browser could not be started. */
  const [openByHand, setOpenByHand] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  if (!details) return null;

  const copy = async () => {
    if (!(await copyText(details.user_code))) return;
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const openVerificationPage = async () => {
    const url = trustedVerificationUrl(details.verification_uri);
    if (!url) {
      console.error("Refused to open the verification address:", details.verification_uri);
      useUiStore
        .getState()
        .addNotification(`The verification address is not an https address on ${GITHUB_HOST}; it was not opened.`, "error");
      return;
    }
    try {
      await openUrl(url);
      console.log("Opened URL:", url);
      setOpenByHand(null);
    } catch (failure) {
      console.error("Failed to open URL:", failure);
      setOpenByHand(url);
      useUiStore
        .getState()
        .addNotification(`The browser could not be opened (${failureMessage(failure)}). Open ${url} by hand to enter the code.`, "error");
    }
  };

  return (
    <Dialog open={isOpen} onOpenChange={(open) => !open && onClose()}>
      <DialogContent
        className="max-w-[28rem]"
        onEscapeKeyDown={(e) => e.preventDefault()}
        onInteractOutside={(e) => e.preventDefault()}
      >
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            <ExternalLink className="h-5 w-5" aria-hidden />
            GitHub Device Authorization
          </DialogTitle>
          <DialogDescription>To complete authentication, please enter the following code on GitHub.</DialogDescription>
        </DialogHeader>
        <div className="rounded-md bg-muted p-4">
          <div className="mb-2 text-xs text-muted-foreground">Device Code:</div>
          <div className="flex items-center justify-center gap-3">
            <code data-device-code className="font-mono text-2xl tracking-[0.3em] select-text">
              {details.user_code}
            </code>
            <Button variant="outline" size="sm" onClick={() => void copy()}>
              {copied ? (
                <>
                  <CircleCheckBig className="h-3.5 w-3.5 text-green-500" aria-hidden />
                  Copied!
                </>
              ) : (
                <>
                  <Copy className="h-3.5 w-3.5" aria-hidden />
                  Copy
                </>
              )}
            </Button>
          </div>
        </div>
        <ol className="space-y-1 text-sm">
          <li>1. Click the button below to open GitHub in your browser</li>
          <li>2. Sign in to your GitHub account if prompted</li>
          <li>3. Enter the device code shown above</li>
          <li>4. Authorize the application</li>
        </ol>
        {openByHand && (
          <div role="alert" className="rounded-sm bg-red-500/10 px-3 py-2 text-xs text-red-300">
            The browser could not be opened. Open this address in a browser by hand:
            <code data-verification-url className="mt-1 block break-all font-mono text-sm text-foreground select-text">
              {openByHand}
            </code>
          </div>
        )}
        <p className="rounded-sm bg-yellow-500/10 px-3 py-2 text-xs text-yellow-400">
          Code expires in approximately {expiryText(details.expires_in)}
        </p>
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <Button onClick={() => void openVerificationPage()}>
            <ExternalLink className="h-4 w-4" aria-hidden />
            Open GitHub
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

/** The dialog of the running sign-in, as the overlay layer shows it. */
export function SignInDialog() {
  const { isOpen, userCode, verificationUri } = useUiStore((s) => s.authFlow);
  const details =
    userCode && verificationUri
      ? { user_code: userCode, verification_uri: verificationUri, expires_in: DEVICE_CODE_LIFETIME_S }
      : null;
  return <DeviceAuthDialog isOpen={isOpen} onClose={() => void cancelAuthentication()} details={details} />;
}
