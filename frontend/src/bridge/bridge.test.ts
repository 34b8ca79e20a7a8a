import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as bridge from "@/bridge";
import { useUiStore } from "@/stores/uiStore";

type Answer = (cmd: string, args: unknown) => Promise<unknown>;

// A stand-in for the runtime the host injects, recording every call as the host would see it
// (arguments go through JSON, as on the wire).
function installHost(answer: Answer) {
  const calls: { cmd: string; args: unknown }[] = [];
  const channels = new Map<number, (m: unknown) => void>();
  let next = 1;
  window.__STRAVEL_IPC__ = {
    invoke: (cmd, args) => {
      const wire = JSON.parse(JSON.stringify(args ?? {}));
      calls.push({ cmd, args: wire });
      return answer(cmd, wire);
    },
    listen: () => next++,
    unlisten: () => {},
    registerChannel: (fn) => {
      const id = next++;
      channels.set(id, fn);
      return id;
    },
    setChannelHandler: (id, fn) => channels.set(id, fn),
    unregisterChannel: (id) => channels.delete(id),
  };
  return { calls, channels };
}

afterEach(() => {
  delete window.__STRAVEL_IPC__;
  vi.restoreAllMocks();
});

describe("command wrappers", () => {
  let host: ReturnType<typeof installHost>;
  beforeEach(() => {
    host = installHost(async () => null);
  });

  const msg = { subject: "s", body: "b" } as never;
  const split = {
    commit_id: "c",
    first_commit_message: { subject: "1", body: "" },
    second_commit_message: { subject: "2", body: "" },
    partial_file_operations: [],
    target_branch_ref: null,
  } as never;
  const cases: [string, () => Promise<unknown>, string, unknown][] = [
    ["switchWorkspaceBranch", () => bridge.switchWorkspaceBranch("refs/heads/main"), "switch_workspace_branch", { branchRef: "refs/heads/main" }],
    ["reorderCommits", () => bridge.reorderCommits(["a", "b"], "t", "before", null), "reorder_commits",
      { args: { commit_ids_to_move: ["a", "b"], target_commit_id: "t", placement: "before", target_branch_ref: null } }],
    ["squashCommits", () => bridge.squashCommits(["a"], "t", msg), "squash_commits",
      { args: { source_commit_ids: ["a"], target_commit_id: "t", new_commit_message: { subject: "s", body: "b" } } }],
    ["cherryPickCommits", () => bridge.cherryPickCommits(["a"], "refs/heads/x"), "cherry_pick_commits", { args: { commit_ids: ["a"], target_branch_ref: "refs/heads/x" } }],
    ["stageAndCommit", () => bridge.stageAndCommit(msg, []), "stage_and_commit", { args: { commit_message: { subject: "s", body: "b" }, file_modifications: [] } }],
    ["splitOrRewordCommit", () => bridge.splitOrRewordCommit(split), "split_or_reword_commit", { args: split }],
    ["undoCommit", () => bridge.undoCommit("c"), "undo_commit", { args: { commit_id: "c" } }],
    ["fetchFromRemote default", () => bridge.fetchFromRemote(), "fetch_from_remote", { args: { remote_name: "" } }],
    ["pushToRemote defaults", () => bridge.pushToRemote(), "push_to_remote", { args: { remote_name: "", mode: "Default", set_upstream: false } }],
    ["pushToRemote", () => bridge.pushToRemote("up", "ForceWithLease", true), "push_to_remote", { args: { remote_name: "up", mode: "ForceWithLease", set_upstream: true } }],
    ["fastForwardBranch", () => bridge.fastForwardBranch({ branch_to_update: "a", target_ref: "b" }), "fast_forward_branch", { args: { branch_to_update: "a", target_ref: "b" } }],
    ["resetBranchToRef", () => bridge.resetBranchToRef({ branch_to_reset: "a", target_ref: "b" }), "reset_branch_to_ref", { args: { branch_to_reset: "a", target_ref: "b" } }],
    ["mergeBranch", () => bridge.mergeBranch({ source_branch_ref: "a", target_branch_ref: "b" }), "merge_branch", { args: { source_branch_ref: "a", target_branch_ref: "b" } }],
    ["rebaseBranch", () => bridge.rebaseBranch({ base_branch_ref: "a", branch_to_rebase_ref: "b" }), "rebase_branch", { args: { base_branch_ref: "a", branch_to_rebase_ref: "b" } }],
    ["createBranch", () => bridge.createBranch({ new_branch_name: "n", source_ref: "s", switch_after_creation: true }), "create_branch",
      { args: { new_branch_name: "n", source_ref: "s", switch_after_creation: true } }],
    ["deleteBranch", () => bridge.deleteBranch({ branch_ref_to_delete: "refs/heads/x" }), "delete_branch", { args: { branch_ref_to_delete: "refs/heads/x" } }],
    ["continueExternalOperation", () => bridge.continueExternalOperation(), "continue_external_operation", {}],
    ["abortExternalOperation", () => bridge.abortExternalOperation(), "abort_external_operation", {}],
    ["discardWorkingDirectoryChanges", () => bridge.discardWorkingDirectoryChanges({ mode: { type: "Specific", paths: ["a"] } }),
      "discard_working_directory_changes", { args: { mode: { type: "Specific", paths: ["a"] } } }],
    ["getFileListForRange", () => bridge.getFileListForRange(null, "e", true), "get_file_list_for_range", { startOid: null, endOid: "e", detectRenames: true }],
    ["getCommitDetails", () => bridge.getCommitDetails(["a"]), "get_commit_details", { ids: ["a"] }],
    ["getCommitHistoryPage without token", () => bridge.getCommitHistoryPage("s", 50), "get_commit_history_page", { startCommitOid: "s", pageSize: 50, pageToken: null }],
    ["getCommitHistoryPage with token", () => bridge.getCommitHistoryPage("s", 50, "t"), "get_commit_history_page", { startCommitOid: "s", pageSize: 50, pageToken: "t" }],
    ["getAvatarData", () => bridge.getAvatarData("a@b", "A"), "get_avatar_data", { authorEmail: "a@b", authorName: "A" }],
    ["getWorkspaceDiff", () => bridge.getWorkspaceDiff("__UNBORN__", "f"), "get_workspace_diff", { headOid: "__UNBORN__", filePath: "f" }],
    ["getHistoricalDiff", () => bridge.getHistoricalDiff(null, "e", "f"), "get_historical_diff", { startOid: null, endOid: "e", filePath: "f", oldFilePath: null }],
    ["getHistoricalDiff of a renamed file", () => bridge.getHistoricalDiff("s", "e", "f", "o"), "get_historical_diff", { startOid: "s", endOid: "e", filePath: "f", oldFilePath: "o" }],
    ["getInMemoryConflictDiff", () => bridge.getInMemoryConflictDiff("k", "f"), "get_in_memory_conflict_diff", { opKey: "k", filePath: "f" }],
    ["openRepository", () => bridge.openRepository("/r"), "open_repository", { path: "/r" }],
    ["continueOperation", () => bridge.continueOperation("k", { type: "Abort" }), "continue_operation", { opKey: "k", action: { type: "Abort" } }],
    ["discardWhilePaused", () => bridge.discardWhilePaused("k", ["p"]), "continue_operation", { opKey: "k", action: { type: "DiscardWhilePaused", paths: ["p"] } }],
    ["cancelOperation", () => bridge.cancelOperation("k"), "cancel_operation", { opKey: "k" }],
    ["cloneRepository", () => bridge.cloneRepository("u", "/t"), "clone_repository", { url: "u", targetPath: "/t" }],
    ["cancelLifecycleOperation", () => bridge.cancelLifecycleOperation("o"), "cancel_lifecycle_operation", { operationId: "o" }],
    ["createRepository", () => bridge.createRepository("/t"), "create_repository", { targetPath: "/t" }],
    ["addRepositoryToList", () => bridge.addRepositoryToList("/r"), "add_repository_to_list", { path: "/r" }],
    ["removeRepositoryFromList", () => bridge.removeRepositoryFromList("/r"), "remove_repository_from_list", { path: "/r" }],
    ["removeAuthentication", () => bridge.removeAuthentication("github.com", "me"), "remove_authentication", { host: "github.com", username: "me" }],
    ["cancelAuthenticationCommand", () => bridge.cancelAuthenticationCommand(), "cancel_authentication", {}],
    ["saveWorkspaceState", () => bridge.saveWorkspaceState({ repositories: [], panel_sizes: {} }), "save_workspace_state", { state: { repositories: [], panel_sizes: {} } }],
    ["loadWorkspaceState", () => bridge.loadWorkspaceState(), "load_workspace_state", {}],
    ["loadSettings", () => bridge.loadSettings(), "load_settings", {}],
    ["showMainWindow", () => bridge.showMainWindow(), "show_main_window", {}],
    ["frontendReady", () => bridge.frontendReady(), "frontend_ready", {}],
    ["openExternalTerminal", () => bridge.openExternalTerminal(), "open_external_terminal", {}],
  ];

  it.each(cases)("%s sends its command with the exact argument keys", async (_name, call, cmd, args) => {
    await call();
    expect(host.calls).toEqual([{ cmd, args }]);
  });

  it("covers the commands the page calls (all but get_authenticated_accounts)", () => {
    const names = new Set(cases.map((c) => c[2]));
    names.add("authenticate_with_github");
    names.add("save_settings");
    expect(names.size).toBe(43);
  });
});

describe("invokeCommand", () => {
  it("resolves answers and BackendError rejections, unchanged", async () => {
    const error = { Git: "boom" };
    installHost(async (cmd) => {
      if (cmd === "ok") return { value: 1 };
      throw error;
    });
    expect(await bridge.invokeCommand("ok")).toEqual({ success: true, data: { value: 1 } });
    const failed = await bridge.invokeCommand("bad");
    expect(failed).toEqual({ success: false, error });
  });

  it.each([
    ["a framework text", "command x missing required key y", '"command x missing required key y"'],
    ["an object with two keys", { Git: "a", Generic: "b" }, '{"Git":"a","Generic":"b"}'],
    ["an unknown variant", { Oops: "a" }, '{"Oops":"a"}'],
  ])("throws on %s", async (_what, rejection, json) => {
    installHost(async () => {
      throw rejection;
    });
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(bridge.invokeCommand("cmd")).rejects.toThrow(`An unexpected backend exception occurred: ${json}`);
    expect(logged).toHaveBeenCalledWith("UNHANDLED BACKEND EXCEPTION in command 'cmd':", rejection);
  });

  it("fails plainly without a host", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(bridge.invokeCommand("x")).rejects.toThrow(/unexpected backend exception/);
  });
});

describe("isBackendError", () => {
  it.each([
    [{ Git: "x" }, true],
    [{ Generic: "x" }, true],
    [{ ExternalServiceError: { service: "s", message: "m" } }, true],
    [{ Panic: { message: "m" } }, true],
    [{ Git: "x", extra: 1 }, false],
    [{}, false],
    [null, false],
    ["Git", false],
    [["Git"], false],
    [{ git: "x" }, false],
    [new Error("x"), false],
  ])("%j -> %s", (value, expected) => {
    expect(bridge.isBackendError(value)).toBe(expected);
  });
});

describe("the wrappers that never reject", () => {
  it.each([
    ["loadWorkspaceState", () => bridge.loadWorkspaceState(), "Failed to load workspace state:"],
    ["loadSettings", () => bridge.loadSettings(), "Failed to load settings:"],
    ["showMainWindow", () => bridge.showMainWindow(), "Failed to show main window:"],
  ])("%s answers a Generic error", async (_name, call, prefix) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    installHost(async () => {
      throw "no window";
    });
    expect(await call()).toEqual({ success: false, error: { Generic: `${prefix} no window` } });
    installHost(async () => {
      throw { Generic: "x" };
    });
    expect(await call()).toEqual({ success: false, error: { Generic: `${prefix} x` } });
    installHost(async () => {
      throw { Panic: { message: "y" } };
    });
    expect(await call()).toEqual({ success: false, error: { Generic: `${prefix} y` } });
    installHost(async () => {
      throw { BranchNotFound: { name: "b" } };
    });
    expect(await call()).toEqual({ success: false, error: { Generic: `${prefix} {"BranchNotFound":{"name":"b"}}` } });
    expect(logged).toHaveBeenCalledWith(prefix, "no window");
  });

  it("showMainWindow resolves without data", async () => {
    installHost(async () => null);
    expect(await bridge.showMainWindow()).toEqual({ success: true });
  });
});

describe("sign-in channel", () => {
  it("delivers the device details before the call resolves, once", async () => {
    const order: string[] = [];
    const host = installHost(async (_cmd, args) => {
      const id = (args as { onEvent: { __channel__: number } }).onEvent.__channel__;
      host.channels.get(id)!({ user_code: "ABCD", verification_uri: "https://github.com/login/device", expires_in: 900 });
      return { host: "github.com", username: "me" };
    });
    const result = await bridge.authenticateWithGithub((details) => order.push(`details ${details.user_code}`));
    order.push("resolved");
    expect(result).toEqual({ success: true, data: { host: "github.com", username: "me" } });
    expect(order).toEqual(["details ABCD", "resolved"]);
    expect(host.calls[0].cmd).toBe("authenticate_with_github");
    expect(host.channels.size).toBe(0); // closed after the call
  });
});

describe("plug-ins", () => {
  it("pickRepositoryFolder asks for one folder and reads the answer", async () => {
    const answers: unknown[] = [["/a", "/b"], "/c", null, 5];
    const host = installHost(async () => answers.shift());
    expect(await bridge.pickRepositoryFolder("/home")).toBe("/a");
    expect(await bridge.pickRepositoryFolder()).toBe("/c");
    expect(await bridge.pickRepositoryFolder()).toBeNull();
    expect(await bridge.pickRepositoryFolder()).toBeNull();
    expect(host.calls[0]).toEqual({
      cmd: "plugin:dialog|open",
      args: { options: { directory: true, multiple: false, title: "Select Repository Folder", defaultPath: "/home" } },
    });
  });

  it("a failing picker logs, notifies and yields null", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    installHost(async () => {
      throw "no portal";
    });
    const before = useUiStore.getState().notifications.length;
    expect(await bridge.pickRepositoryFolder()).toBeNull();
    const notes = useUiStore.getState().notifications;
    expect(notes.length).toBe(before + 1);
    expect(notes[notes.length - 1]).toMatchObject({ message: "Could not open the folder picker.", variant: "error" });
    expect(logged).toHaveBeenCalledWith("Error opening directory dialog:", "no portal");
  });

  it("window controls, version, opener, restart and log go to their plug-in commands", async () => {
    const host = installHost(async (cmd) => (cmd === "plugin:app|version" ? "0.1.4" : null));
    await bridge.appWindow.minimize();
    await bridge.appWindow.toggleMaximize();
    await bridge.appWindow.close();
    await bridge.appWindow.startDragging();
    expect(await bridge.getVersion()).toBe("0.1.4");
    await bridge.openUrl("https://github.com/login/device");
    await bridge.restartApplication();
    await bridge.logWarn("careful");
    expect(host.calls).toEqual([
      { cmd: "plugin:window|minimize", args: {} },
      { cmd: "plugin:window|toggle_maximize", args: {} },
      { cmd: "plugin:window|close", args: {} },
      { cmd: "plugin:window|start_dragging", args: {} },
      { cmd: "plugin:app|version", args: {} },
      { cmd: "plugin:opener|open_url", args: { url: "https://github.com/login/device" } },
      { cmd: "plugin:process|restart", args: {} },
      { cmd: "plugin:log|log", args: { level: 4, message: "careful" } },
    ]);
  });

  it("convertFileSrc makes an asset URL with the path encoded", () => {
    expect(bridge.convertFileSrc("/home/me/.config/io.gitstravel.app/avatars/a b.png")).toBe(
      "asset://localhost/%2Fhome%2Fme%2F.config%2Fio.gitstravel.app%2Favatars%2Fa%20b.png",
    );
  });

  it("listen hands events to the handler and returns its unlisten function", async () => {
    const handlers = new Map<number, (e: bridge.HostEvent<unknown>) => void>();
    installHost(async () => null);
    const runtime = window.__STRAVEL_IPC__!;
    runtime.listen = (_event, fn) => {
      handlers.set(7, fn);
      return 7;
    };
    runtime.unlisten = (_event, id) => handlers.delete(id);
    const seen: unknown[] = [];
    const unlisten = await bridge.listen<{ n: number }>(bridge.STATE_CHANGED_EVENT, (e) => seen.push(e.payload));
    handlers.get(7)!({ event: bridge.STATE_CHANGED_EVENT, id: 7, payload: { n: 1 } });
    unlisten();
    expect(seen).toEqual([{ n: 1 }]);
    expect(handlers.size).toBe(0);
  });
});
