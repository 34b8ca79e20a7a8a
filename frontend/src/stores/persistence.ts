// Loads the saved layout and settings at start-up and writes every later change back after a
// quiet second. A saver starts only once its load succeeded, so a failed or slow load never
// writes the defaults over what is stored.
import { loadSettings, loadWorkspaceState, saveSettings, saveWorkspaceState } from "@/bridge/commands";
import { failureMessage, reportFailure } from "@/components/notifications/reportFailure";
import { debounce } from "./debounce";
import { useWorkspaceLayoutStore } from "./layoutStore";
import { settingsSnapshot, useSettingsStore } from "./settingsStore";
import { useUiStore } from "./uiStore";

export const DEBOUNCE_SAVE_STATE_MS = 1000;

let stopSavers: (() => void) | null = null;

/** Stops the running savers (a new mount of the root starts its own). */
export function stopPersistence(): void {
  stopSavers?.();
  stopSavers = null;
}

function warnLoadFailure(prefix: string, error: unknown) {
  console.warn(prefix, error);
  useUiStore.getState().addNotification(failureMessage(error), "error");
}

/**
 * Writes the panel widths. The repository list in the same file belongs to the back end: it
 * is read back when the save fires, and when that read fails nothing is written, so an empty
 * or stale list never replaces the stored one.
 */
export async function saveLayoutNow(): Promise<void> {
  try {
    const current = await loadWorkspaceState();
    if (!current.success) {
      reportFailure("Failed to save workspace state:", current.error);
      return;
    }
    const result = await saveWorkspaceState({
      panel_sizes: { ...useWorkspaceLayoutStore.getState().panelSizes },
      repositories: current.data.repositories ?? [],
    });
    if (!result.success) reportFailure("Failed to save workspace state:", result.error);
  } catch (failure) {
    reportFailure("Failed to save workspace state:", failure);
  }
}

export async function saveSettingsNow(): Promise<void> {
  try {
    const result = await saveSettings(settingsSnapshot());
    if (!result.success) reportFailure("Failed to save settings:", result.error);
  } catch (failure) {
    reportFailure("Failed to save settings:", failure);
  }
}

function startLayoutSaver(): () => void {
  const save = debounce(() => void saveLayoutNow(), DEBOUNCE_SAVE_STATE_MS);
  const unsubscribe = useWorkspaceLayoutStore.subscribe((s, prev) => {
    if (s.panelSizes !== prev.panelSizes) save();
  });
  save(); // the loaded layout, completed by the defaults, is written back once
  return () => {
    unsubscribe();
    save.cancel();
  };
}

const preferencesChanged = (a: ReturnType<typeof settingsSnapshot>, b: ReturnType<typeof settingsSnapshot>) =>
  a.theme !== b.theme ||
  a.ui_font_size !== b.ui_font_size ||
  a.editor_font_size !== b.editor_font_size ||
  a.auto_fetch_enabled !== b.auto_fetch_enabled ||
  a.desktop_notifications_enabled !== b.desktop_notifications_enabled;

function startSettingsSaver(): () => void {
  const save = debounce(() => void saveSettingsNow(), DEBOUNCE_SAVE_STATE_MS);
  // The accounts list changes only when the back end reports it, after writing it itself: a
  // change of the accounts alone is not saved again.
  const unsubscribe = useSettingsStore.subscribe((s, prev) => {
    if (preferencesChanged(s, prev)) save();
  });
  save();
  return () => {
    unsubscribe();
    save.cancel();
  };
}

/**
 * Loads both files at the same time, fills the stores, and starts the saver of each file whose
 * load succeeded. Resolves when that is done; never rejects.
 */
export async function startPersistence(): Promise<void> {
  stopPersistence();
  const stops: (() => void)[] = [];
  stopSavers = () => stops.forEach((stop) => stop());
  const mine = stopSavers;

  const [layout, settings] = await Promise.all([loadWorkspaceState(), loadSettings()]);
  if (stopSavers !== mine) return; // a newer mount took over meanwhile

  if (!layout.success) {
    warnLoadFailure("Failed to load workspace state, using defaults:", layout.error);
  } else if (hydrated("workspace state", () => useWorkspaceLayoutStore.getState().hydrateWorkspace(layout.data))) {
    stops.push(startLayoutSaver());
  }

  if (!settings.success) {
    warnLoadFailure("Failed to load settings, using defaults:", settings.error);
  } else if (hydrated("settings", () => useSettingsStore.getState().hydrateSettings(settings.data))) {
    stops.push(startSettingsSaver());
  }
}

/** Fills a store from a loaded record; a record of the wrong shape counts as a failed load. */
function hydrated(what: string, fill: () => void): boolean {
  try {
    fill();
    return true;
  } catch (failure) {
    reportFailure(`Failed to read the saved ${what}, using defaults:`, failure);
    return false;
  }
}
