import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { AuthenticatedAccount, DeviceAuthDetails } from "@/types/contracts";
import { installFakeHost, reject, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { muteConsole } from "@/test-utils/muteConsole";
import { resetStores } from "@/test-utils/resetStores";
import { noRepositoryPayload } from "@/test-utils/statePayloads";
import { TooltipProvider } from "@/components/ui/tooltip";
import { applyStatePayload } from "@/stores/appStateStore";
import { useSettingsStore } from "@/stores/settingsStore";
import { useUiStore } from "@/stores/uiStore";
import { expiryText, SignInDialog } from "./DeviceAuthDialog";
import { trustedVerificationUrl } from "./github";
import { startFocusKeeper } from "@/components/ui/focusKeeper";
import { OptionsPanel } from "./OptionsPanel";
import { resetSignIn } from "./useGitHubAuthFlow";

let host: FakeHost;
let channels: Map<number, (message: unknown) => void>;
/** The pending sign-in call: resolve or reject it as the back end would end the flow. */
let signIn: { resolve: (v: unknown) => void; reject: (e: unknown) => void } | null;

const toasts = (variant: string) =>
  useUiStore.getState().notifications.filter((n) => n.variant === variant).map((n) => n.message);

beforeEach(() => {
  resetStores();
  resetSignIn();
  signIn = null;
  host = installFakeHost({
    authenticate_with_github: () => new Promise((resolve, reject) => (signIn = { resolve, reject })),
    cancel_authentication: () => null,
    remove_authentication: () => null,
    "plugin:opener|open_url": () => null,
  });
  // Channels that deliver: the handler the page registers, by id.
  channels = new Map();
  let id = 100;
  window.__STRAVEL_IPC__!.registerChannel = (onMessage) => {
    channels.set(++id, onMessage);
    return id;
  };
  window.__STRAVEL_IPC__!.unregisterChannel = (channel) => void channels.delete(channel);
  muteConsole("error", "warn", "log", "debug");
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

function setAccounts(accounts: AuthenticatedAccount[]) {
  act(() => applyStatePayload({ ...noRepositoryPayload(), app_settings: { authenticated_accounts: accounts } }));
}

function renderOptions(accounts: AuthenticatedAccount[] = []) {
  setAccounts(accounts);
  act(() => useUiStore.getState().setActivePanel("options"));
  return render(
    <TooltipProvider>
      <OptionsPanel />
      <SignInDialog />
    </TooltipProvider>,
  );
}

const titles = () =>
  within(screen.getByRole("complementary", { name: "Options" }))
    .queryAllByRole("listitem")
    .map((row) => row.querySelector(".font-medium")?.textContent);

/** Sends the device code on the sign-in call's channel. */
function sendDeviceCode(details: Partial<DeviceAuthDetails> = {}) {
  const channel = (host.callsOf("authenticate_with_github").at(-1)!.onEvent as { __channel__: number }).__channel__;
  act(() => channels.get(channel)!({ user_code: "ABCD-1234", verification_uri: "https://github.com/login/device", expires_in: 899, ...details }));
}

describe("options panel", () => {
  it("lists one add item without accounts, and each account followed by Add Another", () => {
    const { unmount } = renderOptions();
    expect(titles().slice(0, 1)).toEqual(["Add GitHub Account"]);
    expect(titles()).toHaveLength(6);
    unmount();
    renderOptions([
      { host: "github.com", username: "octo" },
      { host: "github.com", username: "hubot" },
    ]);
    expect(titles().slice(0, 4)).toEqual(["octo@github.com", "hubot@github.com", "Add Another GitHub Account", "UI Font Size"]);
  });

  it.each([
    ["hubot", ["hubot@github.com"]],
    ["color", ["Theme"]],
    ["fch", ["Auto-fetch"]],
  ])("the filter %s finds %s", async (query, expected) => {
    const user = userEvent.setup();
    renderOptions([
      { host: "github.com", username: "octo" },
      { host: "github.com", username: "hubot" },
    ]);
    await user.type(screen.getByPlaceholderText("Search options..."), query);
    expect(titles()).toEqual(expect.arrayContaining(expected));
    expect(titles().length).toBeLessThan(7);
  });

  it("the controls change only the stored preferences", async () => {
    const user = userEvent.setup();
    renderOptions();
    await user.click(screen.getByRole("button", { name: "UI Font Size: Medium" }));
    await user.click(await screen.findByRole("menuitem", { name: "Large" }));
    await user.click(screen.getByRole("checkbox", { name: "Auto-fetch" }));
    await user.click(screen.getByRole("checkbox", { name: "Desktop Notifications" }));
    const s = useSettingsStore.getState();
    expect([s.ui_font_size, s.auto_fetch_enabled, s.desktop_notifications_enabled]).toEqual(["Large", false, true]);
    expect(screen.getByRole("button", { name: "UI Font Size: Large" })).toBeInTheDocument();
    expect(document.documentElement.style.fontSize).toBe("");
    expect(screen.getAllByText("Not yet implemented")).toHaveLength(5);
  });

  it("removing an account asks the back end and waits for its state update", async () => {
    const user = userEvent.setup();
    renderOptions([{ host: "github.com", username: "octo" }]);
    await user.click(screen.getByRole("button", { name: "Remove octo@github.com" }));
    await vi.waitFor(() => expect(toasts("success")).toEqual(["Removed octo@github.com"]));
    expect(host.callsOf("remove_authentication")).toEqual([{ host: "github.com", username: "octo" }]);
    expect(titles()[0]).toBe("octo@github.com");
    setAccounts([]);
    expect(titles()[0]).toBe("Add GitHub Account");

    host.answers.remove_authentication = reject({ Generic: "keyring locked" });
    setAccounts([{ host: "github.com", username: "octo" }]);
    await user.click(screen.getByRole("button", { name: "Remove octo@github.com" }));
    await vi.waitFor(() => expect(toasts("error")).toEqual(["Failed to remove account"]));
  });
});

describe("sign-in", () => {
  it("shows the code, and the flow's end closes the dialog with the account's toast", async () => {
    const user = userEvent.setup();
    renderOptions();
    const add = screen.getByRole("button", { name: "Add Account" });
    await user.click(add);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(add).toHaveAttribute("aria-disabled", "true");
    sendDeviceCode();
    const dialog = await screen.findByRole("dialog", { name: "GitHub Device Authorization" });
    expect(dialog).toHaveTextContent("ABCD-1234");
    expect(dialog).toHaveTextContent("Code expires in approximately 15 minutes");

    // Escape leaves the dialog open, and the dialog keeps the key: the side panel behind it stays too.
    await user.keyboard("{Escape}");
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(useUiStore.getState().activePanel).toBe("options");

    await act(async () => signIn!.resolve({ host: "github.com", username: "octo" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toasts("success")).toEqual(["Successfully authenticated as octo on github.com"]);
    await vi.waitFor(() => expect(screen.getByRole("button", { name: "Add Account" })).not.toHaveAttribute("aria-disabled"));
  });

  it.each([
    [{ AuthenticationRequired: { remote_url: "" } }, "Authentication was cancelled or expired. Please try again."],
    [{ NetworkError: { message: "down" } }, "Network error during authentication. Please check your connection and try again."],
    [{ ExternalServiceError: { service: "GitHub", message: "bad client" } }, "GitHub API error: bad client"],
    [{ Generic: "keyring" }, "Authentication failed due to an internal error. Please try again."],
    [
      { ExternalServiceError: { service: "Desktop keyring", message: "The desktop keyring is unavailable. Start it." } },
      "The desktop keyring is unavailable. Start it.",
    ],
    ["a plain text", "An unexpected error occurred during authentication. Please try again."],
  ])("a flow ending in %j shows its toast, and the focus is back on Add Account", async (error, message) => {
    // The dialog has no trigger to give the focus back to: the page's focus keeper finds the opener.
    onTestFinished(startFocusKeeper());
    const user = userEvent.setup();
    renderOptions();
    const add = screen.getByRole("button", { name: "Add Account" });
    add.focus();
    await user.keyboard("{Enter}");
    sendDeviceCode();
    await screen.findByRole("dialog");
    await act(async () => signIn!.reject(error));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toasts("error")).toEqual([message]);
    await vi.waitFor(() => expect(document.activeElement).toBe(add));
  });

  it("a flow that fails before any code keeps the focus on Add Account, which refuses while it runs", async () => {
    const user = userEvent.setup();
    renderOptions();
    const add = screen.getByRole("button", { name: "Add Account" });
    add.focus();
    await user.keyboard("{Enter}");
    expect(add).toHaveAttribute("aria-disabled", "true");
    expect(document.activeElement).toBe(add);
    await user.keyboard("{Enter}");
    expect(host.callsOf("authenticate_with_github")).toHaveLength(1);
    await act(async () => signIn!.reject({ NetworkError: { message: "down" } }));
    expect(add).not.toHaveAttribute("aria-disabled");
    expect(document.activeElement).toBe(add);
  });

  it("one sign-in at a time; cancelling closes the dialog, and the flow's later end leaves a new dialog alone", async () => {
    const user = userEvent.setup();
    renderOptions();
    await user.click(screen.getByRole("button", { name: "Add Account" }));
    await user.click(screen.getByRole("button", { name: "Add Account" }));
    expect(host.callsOf("authenticate_with_github")).toHaveLength(1);
    sendDeviceCode();
    const first = signIn!;
    await user.click(await screen.findByRole("button", { name: "Cancel" }));
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(host.callsOf("cancel_authentication")).toEqual([{}]);
    expect(toasts("info")).toEqual(["Authentication cancelled"]);
    // Still running until the back end ends it.
    expect(screen.getByRole("button", { name: "Add Account" })).toHaveAttribute("aria-disabled", "true");
    await act(async () => first.reject({ AuthenticationRequired: { remote_url: "" } }));
    expect(toasts("error")).toEqual(["Authentication was cancelled or expired. Please try again."]);

    await user.click(screen.getByRole("button", { name: "Add Account" }));
    sendDeviceCode({ user_code: "WXYZ-9876" });
    expect(await screen.findByRole("dialog")).toHaveTextContent("WXYZ-9876");
  });

  it("the close button cancels like Cancel", async () => {
    const user = userEvent.setup();
    renderOptions();
    await user.click(screen.getByRole("button", { name: "Add Account" }));
    sendDeviceCode();
    await user.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Close" }));
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(host.callsOf("cancel_authentication")).toHaveLength(1);
  });

  it.each([
    ["https://github.com/login/device", "https://github.com/login/device"],
    ["http://github.com/login/device", null],
    ["https://github.com.evil.example/login/device", null],
    ["https://user:pw@github.com/login/device", null],
    ["https://github.com:8443/login/device", null],
    ["javascript:alert(1)", null],
    ["not a url", null],
  ])("the verification address %s opens as %s", (uri, opened) => {
    expect(trustedVerificationUrl(uri)).toBe(opened);
  });

  it("Open GitHub opens only an https address on GitHub; Copy puts the code on the clipboard", async () => {
    const user = userEvent.setup();
    renderOptions();
    await user.click(screen.getByRole("button", { name: "Add Account" }));
    sendDeviceCode({ verification_uri: "http://127.0.0.1:9/phish" });
    await user.click(await screen.findByRole("button", { name: "Open GitHub" }));
    expect(host.callsOf("plugin:opener|open_url")).toEqual([]);
    expect(toasts("error")).toHaveLength(1);

    sendDeviceCode();
    await user.click(screen.getByRole("button", { name: "Open GitHub" }));
    expect(host.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://github.com/login/device" }]);

    await user.click(screen.getByRole("button", { name: "Copy" }));
    expect(await navigator.clipboard.readText()).toBe("ABCD-1234");
    expect(screen.getByRole("button", { name: "Copied!" })).toBeInTheDocument();
  });

  it("Open GitHub that cannot start the browser says so and shows the address to open by hand", async () => {
    const user = userEvent.setup();
    host.answers["plugin:opener|open_url"] = () => Promise.reject("Failed to open https://github.com/login/device: no browser");
    renderOptions();
    await user.click(screen.getByRole("button", { name: "Add Account" }));
    sendDeviceCode();
    await user.click(await screen.findByRole("button", { name: "Open GitHub" }));
    const alert = await within(screen.getByRole("dialog")).findByRole("alert");
    expect(alert).toHaveTextContent("The browser could not be opened");
    expect(within(alert).getByText("https://github.com/login/device")).toBeInTheDocument();
    expect(toasts("error")).toEqual([expect.stringContaining("Open https://github.com/login/device by hand")]);
  });

  it.each([
    [undefined, "15 minutes"],
    [0, "15 minutes"],
    [900, "15 minutes"],
    [60, "1 minute"],
    [119, "1 minute"],
    [45, "45 seconds"],
    [1, "1 second"],
  ])("expiry text of %s seconds: %s", (seconds, text) => {
    expect(expiryText(seconds)).toBe(text);
  });
});
