// "Discard Changes" and "Discard All Changes" of the working-directory list.
import { discardWhilePaused, discardWorkingDirectoryChanges } from "@/bridge";
import { callCommand } from "@/components/notifications/reportFailure";

export async function discardPaths(paths: string[], pausedOpKey: string | null): Promise<void> {
  try {
    await callCommand("Failed to discard changes:", () =>
      pausedOpKey !== null
        ? discardWhilePaused(pausedOpKey, paths)
        : discardWorkingDirectoryChanges({ mode: { type: "Specific", paths } }),
    );
  } catch (e) {
    console.error("Failed to discard changes:", e);
  }
}

export async function discardAll(): Promise<void> {
  try {
    await callCommand("Failed to discard all changes:", () => discardWorkingDirectoryChanges({ mode: { type: "All" } }));
  } catch (e) {
    console.error("Failed to discard all changes:", e);
  }
}
