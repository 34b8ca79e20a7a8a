// Puts every page store back to its start, as a fresh page load would.
import { resetBackendListeners } from "@/bridge/startup";
import { resetCompletionNotes } from "@/components/notifications/completionNotes";
import { resetFirstRepositoryOpen, useAppStateStore } from "@/stores/appStateStore";
import { createEmptyCaches, useDataCacheStore } from "@/stores/dataCacheStore";
import { DEFAULT_PANEL_SIZES, useWorkspaceLayoutStore } from "@/stores/layoutStore";
import { stopPersistence } from "@/stores/persistence";
import { defaultSettings, resetAccountsReported, useSettingsStore } from "@/stores/settingsStore";
import { initialUiState, useUiStore } from "@/stores/uiStore";
import { resetAvatarFailureLog } from "@/stores/dataHooks";
import { useFinishedClones } from "@/components/hub/cloneCompletion";

export function resetStores(): void {
  stopPersistence();
  resetCompletionNotes();
  resetBackendListeners();
  resetFirstRepositoryOpen();
  resetAccountsReported();
  resetAvatarFailureLog();
  useAppStateStore.setState({ applicationState: null });
  useFinishedClones.setState({ cards: [] });
  useUiStore.setState(initialUiState());
  useDataCacheStore.setState(createEmptyCaches());
  useWorkspaceLayoutStore.setState({ panelSizes: { ...DEFAULT_PANEL_SIZES } });
  useSettingsStore.setState(defaultSettings());
}
