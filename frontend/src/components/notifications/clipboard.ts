// Every copy action of the page: a copy that silently did nothing would leave stale text to
// paste, so a refusal is told to the user as well as logged.
import { reportFailure } from "./reportFailure";

/** Writes `text` to the clipboard; false (and an error toast) when the clipboard refused. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    reportFailure("Failed to copy to clipboard:", e);
    return false;
  }
}
