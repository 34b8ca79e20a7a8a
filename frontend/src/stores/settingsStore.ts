// The preferences of the options panel and the accounts the back end last reported.
import { create } from "zustand";
import type { AuthenticatedAccount, SettingsState } from "@/types/contracts";

export const THEME_CHOICES = ["Light", "Dark", "System"] as const;
export const FONT_SIZE_CHOICES = ["Small", "Medium", "Large"] as const;

export const defaultSettings = (): SettingsState => ({
  theme: "Dark",
  ui_font_size: "Medium",
  editor_font_size: "Small",
  auto_fetch_enabled: true,
  desktop_notifications_enabled: false,
  authenticated_accounts: [],
});

export interface SettingsActions {
  setTheme(theme: string): void;
  setUiFontSize(size: string): void;
  setEditorFontSize(size: string): void;
  setAutoFetchEnabled(enabled: boolean): void;
  setDesktopNotificationsEnabled(enabled: boolean): void;
  hydrateSettings(settings: SettingsState): void;
  /** The accounts of a state broadcast; the other fields stay. */
  setAuthenticatedAccounts(accounts: AuthenticatedAccount[]): void;
}

export type SettingsStore = SettingsState & SettingsActions;

// Once a state broadcast has reported the accounts, they are newer than any file read.
let accountsReported = false;

/** For tests: forget that a broadcast reported the accounts. */
export function resetAccountsReported(): void {
  accountsReported = false;
}

export const useSettingsStore = create<SettingsStore>()((set, get) => ({
  ...defaultSettings(),
  setTheme: (theme) => set({ theme }),
  setUiFontSize: (ui_font_size) => set({ ui_font_size }),
  setEditorFontSize: (editor_font_size) => set({ editor_font_size }),
  setAutoFetchEnabled: (auto_fetch_enabled) => set({ auto_fetch_enabled }),
  setDesktopNotificationsEnabled: (desktop_notifications_enabled) => set({ desktop_notifications_enabled }),
  hydrateSettings: (settings) => {
    if (!settings || typeof settings !== "object") throw new Error("the settings record is missing");
    set({
      theme: settings.theme,
      ui_font_size: settings.ui_font_size,
      editor_font_size: settings.editor_font_size,
      auto_fetch_enabled: settings.auto_fetch_enabled,
      desktop_notifications_enabled: settings.desktop_notifications_enabled,
      authenticated_accounts: accountsReported ? get().authenticated_accounts : [...(settings.authenticated_accounts ?? [])],
    });
  },
  setAuthenticatedAccounts: (accounts) => {
    accountsReported = true;
    set({ authenticated_accounts: [...accounts] });
  },
}));

/** The six-field record that save_settings takes. */
export function settingsSnapshot(s: SettingsState = useSettingsStore.getState()): SettingsState {
  return {
    theme: s.theme,
    ui_font_size: s.ui_font_size,
    editor_font_size: s.editor_font_size,
    auto_fetch_enabled: s.auto_fetch_enabled,
    desktop_notifications_enabled: s.desktop_notifications_enabled,
    authenticated_accounts: s.authenticated_accounts,
  };
}
