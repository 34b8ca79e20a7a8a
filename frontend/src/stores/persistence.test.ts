import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, reject, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { applyStatePayload } from "./appStateStore";
import { debounce } from "./debounce";
import { useWorkspaceLayoutStore } from "./layoutStore";
import { startPersistence, stopPersistence } from "./persistence";
import { useSettingsStore } from "./settingsStore";
import { useUiStore } from "./uiStore";

const settings = {
  theme: "Dark",
  ui_font_size: "Small",
  editor_font_size: "Small",
  auto_fetch_enabled: true,
  desktop_notifications_enabled: false,
  authenticated_accounts: [{ host: "github.com", username: "old" }],
};
const repositories = [{ path: "/r/one", last_opened: 1 }];

let host: FakeHost;
const errors = () => useUiStore.getState().notifications.filter((n) => n.variant === "error").map((n) => n.message);

beforeEach(() => {
  resetStores();
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  muteConsole("warn", "error", "log", "debug");
  host = installFakeHost({
    load_workspace_state: () => ({ repositories, panel_sizes: { workspace: 500, custom: 90, broken: -3 } }),
    save_workspace_state: () => null,
    load_settings: () => settings,
    save_settings: () => null,
  });
});

afterEach(() => {
  stopPersistence();
  removeFakeHost();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function started() {
  await startPersistence();
  await vi.advanceTimersByTimeAsync(1000);
}

describe("layout persistence", () => {
  it("merges the stored widths into the defaults, keeping unknown ids and dropping unusable widths", async () => {
    await started();
    expect(useWorkspaceLayoutStore.getState().panelSizes).toEqual({ workspace: 500, reference: 300, staging: 450, custom: 90 });
  });

  it("writes the repository list the back end holds when the save fires, not the one read at start", async () => {
    await started();
    const later = [...repositories, { path: "/r/two", last_opened: 2 }];
    host.answers.load_workspace_state = () => ({ repositories: later, panel_sizes: {} });
    useWorkspaceLayoutStore.getState().setPanelSizes({ reference: 260 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.callsOf("save_workspace_state").at(-1)).toEqual({
      state: { panel_sizes: { workspace: 500, reference: 260, staging: 450, custom: 90 }, repositories: later },
    });
  });

  it("never writes when the read-back fails, and says so", async () => {
    await started();
    const before = host.callsOf("save_workspace_state").length;
    host.answers.load_workspace_state = reject({ Generic: "disk gone" });
    useWorkspaceLayoutStore.getState().setPanelSizes({ reference: 260 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.callsOf("save_workspace_state")).toHaveLength(before);
    expect(errors().at(-1)).toBe("Failed to save workspace state: Failed to load workspace state: disk gone");
  });

  it.each([
    ["a refusal", reject({ Git: "locked" }), "Failed to save workspace state: Git error: locked"],
    ["a plain-text rejection", reject("window gone"), 'Failed to save workspace state: An unexpected backend exception occurred: "window gone"'],
  ])("shows %s of the save as an error toast", async (_name, answer, message) => {
    host.answers.save_workspace_state = answer;
    await started();
    expect(errors()).toContain(message);
  });
});

describe("settings persistence", () => {
  it("saves a preference change with the accounts the back end last reported, not the accounts alone", async () => {
    await started();
    expect(host.callsOf("save_settings")).toEqual([{ state: settings }]);

    const accounts = [{ host: "github.com", username: "new" }];
    applyStatePayload({ app_settings: { authenticated_accounts: accounts } });
    await vi.advanceTimersByTimeAsync(2000);
    expect(host.callsOf("save_settings")).toHaveLength(1);

    useSettingsStore.getState().setUiFontSize("Large");
    useSettingsStore.getState().setAutoFetchEnabled(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.callsOf("save_settings").at(-1)).toEqual({
      state: { ...settings, ui_font_size: "Large", auto_fetch_enabled: false, authenticated_accounts: accounts },
    });
  });

  it("keeps accounts a broadcast reported before the file was read", async () => {
    let answer!: (v: unknown) => void;
    host.answers.load_settings = () => new Promise((r) => (answer = r));
    const pending = startPersistence();
    applyStatePayload({ app_settings: { authenticated_accounts: [{ host: "github.com", username: "fresh" }] } });
    answer(settings);
    await pending;
    expect(useSettingsStore.getState().authenticated_accounts).toEqual([{ host: "github.com", username: "fresh" }]);
    expect(useSettingsStore.getState().ui_font_size).toBe("Small");
  });

  it("a failed settings load keeps the defaults and never saves; the layout still works", async () => {
    host.answers.load_settings = reject({ Generic: "unreadable" });
    await started();
    useSettingsStore.getState().setTheme("Light");
    await vi.advanceTimersByTimeAsync(3000);
    expect(host.callsOf("save_settings")).toEqual([]);
    expect(useSettingsStore.getState()).toMatchObject({ ui_font_size: "Medium", editor_font_size: "Small", auto_fetch_enabled: true });
    expect(errors()).toContain("Failed to load settings: unreadable");
    expect(host.callsOf("save_workspace_state")).toHaveLength(1);
  });

  it.each([
    ["null", () => null],
    ["a list of accounts that is not a list", () => ({ ...settings, authenticated_accounts: 5 })],
  ])("an answer of the wrong shape (%s) counts as a failed load", async (_name, answer) => {
    host.answers.load_settings = answer;
    await started();
    useSettingsStore.getState().setTheme("Light");
    await vi.advanceTimersByTimeAsync(2000);
    expect(host.callsOf("save_settings")).toEqual([]);
    expect(errors().at(-1)).toMatch(/^Failed to read the saved settings, using defaults: /);
  });

  it("a later start replaces the savers of an earlier one", async () => {
    await started();
    await started();
    useSettingsStore.getState().setTheme("Light");
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.callsOf("save_settings").filter((c) => (c.state as { theme: string }).theme === "Light")).toHaveLength(1);
  });
});

describe("debounce", () => {
  it("calls once with the last arguments after the quiet time, and not after cancel", async () => {
    const fn = vi.fn();
    const d = debounce(fn, 100);
    d(1);
    await vi.advanceTimersByTimeAsync(99);
    d(2);
    await vi.advanceTimersByTimeAsync(99);
    expect(fn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(fn).toHaveBeenCalledExactlyOnceWith(2);
    d(3);
    d.cancel();
    await vi.advanceTimersByTimeAsync(500);
    expect(fn).toHaveBeenCalledTimes(1);
  });
});
