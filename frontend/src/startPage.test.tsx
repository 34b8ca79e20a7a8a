import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, screen, waitFor } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { installFakeHost, reject, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { noRepositoryPayload, readyPayload } from "@/test-utils/statePayloads";
import { useAppStateStore } from "@/stores/appStateStore";
import { useWorkspaceLayoutStore } from "@/stores/layoutStore";
import { stopPersistence } from "@/stores/persistence";
import { useSettingsStore } from "@/stores/settingsStore";
import { useUiStore } from "@/stores/uiStore";
import { startPage } from "./startPage";

const STATE = "Tauri-State-Changed";
const EVENT = "Tauri-Backend-Event";
const LOG = "log://log";

const storedSettings = {
  theme: "Light",
  ui_font_size: "Large",
  editor_font_size: "Medium",
  auto_fetch_enabled: false,
  desktop_notifications_enabled: true,
  authenticated_accounts: [{ host: "github.com", username: "octo" }],
};
const storedRepositories = [{ path: "/work/repos/demo", last_opened: 5 }];

/** A back end that answers the start-up commands the way the shell does. */
function shellAnswers(over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return {
    show_main_window: () => null,
    frontend_ready: () => null,
    load_workspace_state: () => ({ repositories: storedRepositories, panel_sizes: { workspace: 520 } }),
    save_workspace_state: () => null,
    load_settings: () => storedSettings,
    save_settings: () => null,
    "plugin:app|version": () => "0.1.4",
    ...over,
  };
}

let host: FakeHost;
let root: Root | null = null;
let container: HTMLElement;

async function start() {
  await act(async () => {
    root = startPage(container);
  });
  // Let the start-up promises (loads, handshake) settle.
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

const errorToasts = () => useUiStore.getState().notifications.filter((n) => n.variant === "error").map((n) => n.message);

beforeEach(() => {
  resetStores();
  container = document.createElement("div");
  container.id = "root";
  document.body.appendChild(container);
  muteConsole();
});

afterEach(() => {
  stopPersistence();
  act(() => root?.unmount());
  root = null;
  container.remove();
  removeFakeHost();
  delete window.__INITIAL_STATE_PAYLOAD__;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("page start-up", () => {
  it("subscribes to both state events before frontend_ready, once, under the strict mode", async () => {
    host = installFakeHost(shellAnswers());
    await start();
    await waitFor(() => expect(host.callsOf("frontend_ready")).toHaveLength(1));
    const ready = host.journal.indexOf("invoke:frontend_ready");
    expect(host.journal.indexOf(`listen:${STATE}`)).toBeGreaterThanOrEqual(0);
    expect(host.journal.indexOf(`listen:${STATE}`)).toBeLessThan(ready);
    expect(host.journal.indexOf(`listen:${EVENT}`)).toBeLessThan(ready);
    expect(host.listenerCount(STATE)).toBe(1);
    expect(host.listenerCount(EVENT)).toBe(1);
    expect(host.listenerCount(LOG)).toBe(1);
    expect(host.callsOf("show_main_window")).toHaveLength(1);
    expect(host.callsOf("load_workspace_state").length).toBeGreaterThanOrEqual(1);
    expect(host.callsOf("load_settings")).toHaveLength(1);
  });

  it("takes the injected snapshot over once and deletes it; Ready shows the workflow view on the first frame", async () => {
    host = installFakeHost(shellAnswers());
    window.__INITIAL_STATE_PAYLOAD__ = readyPayload();
    await act(async () => {
      root = startPage(container);
    });
    expect("__INITIAL_STATE_PAYLOAD__" in window).toBe(false);
    expect(useAppStateStore.getState().applicationState?.app_repo_status).toEqual({ type: "Ready" });
    expect(container.querySelector('[data-panel-id="workspace"]')).not.toBeNull();
    expect(container.querySelector('[data-panel-id="terminal"]')).not.toBeNull();
    expect(screen.queryByText("No Repository Open")).toBeNull();
    expect(screen.getByRole("button", { name: /demo/ })).toBeInTheDocument();
  });

  it("without a snapshot shows the hub and no status bar until the first broadcast", async () => {
    host = installFakeHost(shellAnswers());
    await start();
    expect(screen.getByRole("heading", { name: "No Repository Open" })).toBeInTheDocument();
    expect(screen.queryByRole("status", { name: "Status bar" })).toBeNull();
    act(() => host.emit(STATE, noRepositoryPayload()));
    expect(screen.getByRole("status", { name: "Status bar" })).toHaveTextContent("No repository open");
    act(() => host.emit(STATE, readyPayload()));
    expect(container.querySelector('[data-panel-id="staging"]')).not.toBeNull();
  });

  it("restores the saved layout and settings, and writes the layout back a second after the last change", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    host = installFakeHost(shellAnswers());
    await start();
    expect(useWorkspaceLayoutStore.getState().panelSizes).toEqual({ workspace: 520, reference: 300, staging: 450 });
    expect(useSettingsStore.getState().theme).toBe("Light");
    expect(useSettingsStore.getState().authenticated_accounts).toEqual(storedSettings.authenticated_accounts);

    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(host.callsOf("save_workspace_state")).toEqual([
      { state: { panel_sizes: { workspace: 520, reference: 300, staging: 450 }, repositories: storedRepositories } },
    ]);
    expect(host.callsOf("save_settings")).toEqual([{ state: storedSettings }]);

    for (let w = 401; w <= 410; w++) {
      act(() => useWorkspaceLayoutStore.getState().setPanelSizes({ workspace: w }));
      await act(() => vi.advanceTimersByTimeAsync(90));
    }
    expect(host.callsOf("save_workspace_state")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    const saves = host.callsOf("save_workspace_state");
    expect(saves).toHaveLength(2);
    expect(saves[1]).toEqual({
      state: { panel_sizes: { workspace: 410, reference: 300, staging: 450 }, repositories: storedRepositories },
    });
  });

  it("shows every start-up failure as an error toast and never saves over what it could not load", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    host = installFakeHost({ "plugin:app|version": () => "0.1.4" }); // the shell answers nothing yet
    await start();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    act(() => useWorkspaceLayoutStore.getState().setPanelSizes({ workspace: 333 }));
    act(() => useSettingsStore.getState().setTheme("Light"));
    await act(() => vi.advanceTimersByTimeAsync(5000));

    expect(host.callsOf("save_workspace_state")).toEqual([]);
    expect(host.callsOf("save_settings")).toEqual([]);
    const toasts = errorToasts();
    for (const cmd of ["show_main_window", "frontend_ready", "load_workspace_state", "load_settings"]) {
      expect(toasts.some((t) => t.includes(`'${cmd}' is not implemented yet`))).toBe(true);
    }
    expect(useSettingsStore.getState().ui_font_size).toBe("Medium");
    expect(screen.getByRole("heading", { name: "No Repository Open" })).toBeInTheDocument();
  });

  it("a slow layout load keeps its saver off until it answers", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let answer!: (v: unknown) => void;
    host = installFakeHost(shellAnswers({ load_workspace_state: () => new Promise((r) => (answer = r)) }));
    await start();
    act(() => useWorkspaceLayoutStore.getState().setPanelSizes({ workspace: 250 }));
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(host.callsOf("save_workspace_state")).toEqual([]);
    expect(host.callsOf("save_settings")).toEqual([]); // both loads are awaited together

    host.answers.load_workspace_state = () => ({ repositories: storedRepositories, panel_sizes: {} });
    await act(async () => answer({ repositories: storedRepositories, panel_sizes: { reference: 280 } }));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(host.callsOf("save_workspace_state")).toEqual([
      { state: { panel_sizes: { workspace: 250, reference: 280, staging: 450 }, repositories: storedRepositories } },
    ]);
  });

  it("turns a CommandRejected event into an error toast and merges state broadcasts", async () => {
    host = installFakeHost(shellAnswers());
    await start();
    act(() =>
      host.emit(EVENT, {
        type: "CommandRejected",
        payload: { rejected_operation: { type: "CherryPick" }, reason: "Another operation is running." },
      }),
    );
    expect(errorToasts()).toContain("Could not start 'Cherry-pick'. Another operation is running.");
    await waitFor(() => expect(screen.getByText("Could not start 'Cherry-pick'. Another operation is running.")).toBeInTheDocument());
    act(() => host.emit(EVENT, { type: "SomethingElse", payload: {} }));
    expect(errorToasts()).toHaveLength(1);
  });

  it("shows the back end's notices, such as a settings file set aside at start-up, as error toasts", async () => {
    host = installFakeHost(shellAnswers());
    await start();
    const message =
      "/cfg/settings.json could not be read and was set aside as /cfg/settings.json.corrupt-1700000000; the defaults are used in its place.";
    act(() => host.emit(EVENT, { type: "Notice", payload: { message } }));
    expect(errorToasts()).toEqual([message]);
  });

  it("announces each finished operation of the state broadcasts once", async () => {
    host = installFakeHost(shellAnswers());
    await start();
    const report = {
      id: "r1",
      timestamp: "2024-01-01T00:00:00Z",
      metadata: { op_key: "k", context: { type: "FetchFromRemote" as const }, is_cancellable: true },
      report: { type: "Failure" as const, failure: { NetworkError: { message: "refused" } } },
    };
    const payload = { ...noRepositoryPayload(), process_state: { processor_status: "Idle" as const, last_completion_report: report } };
    act(() => host.emit(STATE, payload));
    act(() => host.emit(STATE, payload));
    expect(errorToasts()).toEqual(["Fetch: Network error: refused"]);
    expect(await screen.findByText("Fetch: Network error: refused")).toBeInTheDocument();
  });

  it("writes the back end's log records to the console by level, without colour sequences", async () => {
    host = installFakeHost(shellAnswers());
    await start();
    act(() => host.emit(LOG, { level: 4, message: "\u001b[33mWARN\u001b[0m disk \u001b[1;31mfull\u001b[0m" }));
    act(() => host.emit(LOG, { level: 5, message: "\u009b2Kbroken" }));
    act(() => host.emit(LOG, { level: 1, message: "trace line" }));
    expect(console.warn).toHaveBeenCalledWith("WARN disk full");
    expect(console.error).toHaveBeenCalledWith("broken");
    expect(console.log).toHaveBeenCalledWith("trace line");
    expect(() => host.emit(LOG, { level: 9, message: "x" })).toThrow("unknown log level 9");
  });

  it("a new mount after the error screen loads again and sends frontend_ready again, listeners stay single", async () => {
    host = installFakeHost(shellAnswers());
    await start();
    await waitFor(() => expect(host.callsOf("frontend_ready")).toHaveLength(1));
    act(() => host.emit(STATE, noRepositoryPayload()));
    // A rendering failure: a status whose path is not a text breaks the hub view.
    act(() => host.emit(STATE, { ...noRepositoryPayload(), app_repo_status: { type: "InitialOpening", path: 42 } }));
    expect(screen.getByRole("heading", { name: "Something went wrong" })).toBeInTheDocument();
    act(() => host.emit(STATE, noRepositoryPayload()));
    await act(async () => screen.getByRole("button", { name: "Try Again" }).click());
    await waitFor(() => expect(host.callsOf("frontend_ready")).toHaveLength(2));
    expect(host.callsOf("load_settings")).toHaveLength(2);
    expect(host.listenerCount(STATE)).toBe(1);
    expect(host.listenerCount(EVENT)).toBe(1);
    expect(screen.getByRole("heading", { name: "No Repository Open" })).toBeInTheDocument();
  });
});
