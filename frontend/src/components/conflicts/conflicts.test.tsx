import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, render, renderHook, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { installFakeHost, removeFakeHost, type FakeHost } from "@/test-utils/fakeHost";
import { resetStores } from "@/test-utils/resetStores";
import { muteConsole } from "@/test-utils/muteConsole";
import { oid, readyPayload } from "@/test-utils/statePayloads";
import { applyStatePayload } from "@/stores/appStateStore";
import { useUiStore, type ConflictStrategy } from "@/stores/uiStore";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import type { ChangedFile, ConflictMetadata, ConflictType, ProcessorStatus } from "@/types/contracts";
import {
  buildDiskResolutionIntents,
  conflictCounts,
  conflictDescription,
  conflictHeadline,
  conflictResolutionLabel,
  conflictResolutionState,
  conflictStatusLine,
  conflictStrategyOptions,
} from "./conflictModel";
import { checkoutConflictToDisk, continueInMemory, continueOnDisk } from "./conflictActions";
import { useConflictStrategyReset } from "./useConflictStrategyReset";
import { ConflictStrategyMenu, manualInMemoryText } from "./ConflictStrategyMenu";

const conflicted = (path: string, type: ConflictType, content: "text" | "binary" = "text", markers = 1): ChangedFile => ({
  path,
  old_path: null,
  change_type: "Modified",
  content_hash: null,
  conflict_status: {
    status: "Conflicted",
    conflict_type: type,
    content_type: content === "text" ? { type: "Text", marker_count: markers } : { type: "Binary" },
    ours_size_bytes: 1,
    theirs_size_bytes: 2,
    ancestor_size_bytes: 3,
  },
  before_size_bytes: null,
  after_size_bytes: null,
  is_submodule: false,
});
const plain = (path: string, change_type: ChangedFile["change_type"]): ChangedFile => ({
  ...conflicted(path, "ModifyModify"),
  change_type,
  conflict_status: { status: "Unconflicted" },
});

const META: ConflictMetadata = {
  ours: { type: "Branch", name: "main", head_oid: oid("a") },
  theirs: { type: "Commit", oid: oid("b"), title: "A rather long commit title that goes on and on" },
  operation: "CherryPick",
};

describe("resolution state and labels", () => {
  it.each<[ConflictType, "text" | "binary", number, ConflictStrategy, string, string]>([
    ["ModifyModify", "text", 0, "none", "unresolved", "Unresolved"],
    ["ModifyModify", "text", 3, "none", "unresolved", "(3) Unresolved"],
    ["ModifyModify", "text", 3, "manual", "unresolved", "(3) Unresolved"],
    ["ModifyModify", "text", 0, "manual", "resolved", "Merged"],
    ["ModifyModify", "binary", 0, "manual", "unreadable", "Unreadable"],
    ["ModifyModify", "text", 1, "ours", "resolved", "Discarded"],
    ["ModifyModify", "text", 1, "theirs", "resolved", "Accepted"],
    ["ModifyDelete", "text", 1, "theirs", "resolved", "Deleted"],
    ["ModifyDelete", "text", 1, "ours", "resolved", "Discarded"],
    ["DeleteModify", "text", 1, "ours", "resolved", "Deleted"],
    ["DeleteModify", "text", 1, "theirs", "resolved", "Accepted"],
    ["DeleteDelete", "text", 1, "ours", "resolved", "Deleted"],
  ])("%s %s with %i markers and %s: %s, %s", (type, content, markers, strategy, state, label) => {
    const file = conflicted("f", type, content, markers);
    expect(conflictResolutionState(file, strategy)).toBe(state);
    expect(conflictResolutionLabel(file, strategy)).toBe(label);
  });

  it("menus offer manual resolution only for text modify/modify and add/add", () => {
    const labels = (f: ChangedFile, m: ConflictMetadata | null) => conflictStrategyOptions(f, m).map((o) => o.label);
    expect(labels(conflicted("f", "ModifyModify"), null)).toEqual([
      "Discard Incoming Changes",
      "Accept changes from incoming changes",
      "Resolve Manually",
      "Mark as Unresolved",
    ]);
    expect(labels(conflicted("f", "AddAdd", "binary"), { ...META, theirs: { type: "Branch", name: "topic", head_oid: oid("c") } })).toEqual([
      "Keep Current Added File",
      "Accept Version from incoming branch 'topic'",
      "Mark as Unresolved",
    ]);
    expect(labels(conflicted("f", "DeleteDelete"), META)).toEqual(["Do not include this file", "Mark as Unresolved"]);
  });

  it("describes conflicts with the sides' wording", () => {
    expect(conflictDescription(conflicted("f", "ModifyModify"), null)).toBe("Both current version and incoming changes modified this file.");
    expect(conflictDescription(conflicted("f", "DeleteModify"), META)).toBe("Current branch 'main' deleted this file while incoming commit modified it.");
    expect(
      conflictDescription(conflicted("f", { Unclassified: { has_ancestor: false, has_our: true, has_their: false } }), META),
    ).toBe("Unclassified conflict (no ancestor, missing 'theirs').");
    expect(conflictHeadline(META)).toBe(`Applying commit "A rather long commit title that goes ..." onto branch 'main'`);
    expect(conflictHeadline({ ...META, ours: { type: "Commit", oid: oid("d"), title: "x" } })).toMatch(/onto detached HEAD$/);
  });
});

describe("counts and status line", () => {
  it("a text conflict without markers still blocks Continue but counts no conflicts", () => {
    const counts = conflictCounts([conflicted("a", "ModifyModify", "text", 0)], new Map(), false);
    expect(counts).toEqual({ unresolvedFileCount: 1, unresolvedConflictCount: 0, canContinue: false });
    expect(conflictStatusLine(counts, null)).toBe("0 conflicts in 1 file");
  });

  it("counts markers of text files, one per binary file, and nothing for unreadable files", () => {
    const files = [conflicted("a", "ModifyModify", "text", 2), conflicted("b", "AddAdd", "binary"), conflicted("c", "ModifyModify", "binary"), plain("d", "Added")];
    const counts = conflictCounts(files, new Map([["c", "manual"]]), false);
    expect(counts).toEqual({ unresolvedFileCount: 2, unresolvedConflictCount: 3, canContinue: false });
    expect(conflictStatusLine(counts, { current_step: 2, total_steps: 3 })).toBe("Step 2 of 3 • 3 conflicts in 2 files");
    expect(conflictStatusLine(conflictCounts(files, new Map([["a", "ours"], ["b", "theirs"], ["c", "manual"]]), false), null)).toBe("All conflicts resolved");
    expect(conflictCounts(null, new Map(), false).canContinue).toBe(false);
    expect(conflictCounts(null, new Map(), true).canContinue).toBe(true);
  });

  it("a disk continue commits every working-tree change besides the resolved files", () => {
    const files = [conflicted("c", "ModifyModify"), plain("gone", "Deleted"), plain("new", "Added"), plain("link", "TypeChanged")];
    expect(buildDiskResolutionIntents(files, new Map([["c", "theirs"]]))).toEqual([
      { path: "c", old_path: null, action: { type: "AddOrUpdate", source: { type: "ConflictFromIndex", strategy: "Theirs" } } },
      { path: "gone", old_path: null, action: { type: "Delete" } },
      { path: "new", old_path: null, action: { type: "AddOrUpdate", source: { type: "FromWorkspace" } } },
      { path: "link", old_path: null, action: { type: "AddOrUpdate", source: { type: "FromWorkspace" } } },
    ]);
  });
});

describe("conflict actions", () => {
  let host: FakeHost;
  const ui = () => useUiStore.getState();
  const toasts = () => ui().notifications.map((n) => n.message);
  beforeEach(() => {
    resetStores();
    muteConsole("log", "warn", "error");
    host = installFakeHost({
      continue_operation: () => null,
      get_commit_details: () => ({
        commits: [{ id: oid("b"), title: "Picked", body: "why", author: { name: "a", email: "a" }, committer: { name: "a", email: "a" }, timestamp: "1", parent_oids: [], tree_id: oid("t") }],
        avatar_map: {},
      }),
    });
  });
  afterEach(() => removeFakeHost());

  it("an in-memory continue refuses unresolved and manual files, then sends the picked commit's message", async () => {
    const files = [conflicted("a", "ModifyModify", "text", 0), plain("other", "Modified")];
    await continueInMemory("op1", files, oid("b"));
    ui().setConflictResolutionStrategy("a", "manual");
    await continueInMemory("op1", files, oid("b"));
    expect(toasts()).toEqual([
      "Please resolve all conflicts before continuing",
      'Manual resolution (Merged) is not yet supported for in-memory conflicts. Please use "Checkout to Disk" instead.',
    ]);
    expect(host.callsOf("continue_operation")).toHaveLength(0);
    ui().setConflictResolutionStrategy("a", "theirs");
    await continueInMemory("op1", files, oid("b"));
    expect(host.callsOf("get_commit_details")).toEqual([{ ids: [oid("b")] }]);
    expect(host.callsOf("continue_operation")).toEqual([
      {
        opKey: "op1",
        action: {
          type: "ContinueAfterInMemResolution",
          file_modifications: [{ path: "a", old_path: null, action: { type: "AddOrUpdate", source: { type: "ConflictFromConflictData", strategy: "Theirs" } } }],
          commit_message: { title: "Picked", body: "why" },
        },
      },
    ]);
    expect(useDataCacheStore.getState().commits.peek(oid("b"))?.title).toBe("Picked");
  });

  it("a disk continue sends the commit box exactly as typed", async () => {
    ui().updateWorkspaceCommitMessage({ title: " Resolve ", description: "" });
    const files = [conflicted("a", "ModifyModify")];
    await continueOnDisk("op2", files);
    expect(toasts()).toEqual(["Please resolve all conflicts before continuing"]);
    ui().setConflictResolutionStrategy("a", "manual");
    await continueOnDisk("op2", files);
    expect(host.callsOf("continue_operation")[0]).toMatchObject({
      opKey: "op2",
      action: { type: "ContinueAfterInternalDiskResolution", commit_message: { title: " Resolve ", body: null } },
    });
  });

  it("checkout to disk with changes in the working directory opens the guard and sends nothing", () => {
    checkoutConflictToDisk("op3", [plain("x", "Modified")]);
    expect(ui().dirtyWorkspaceContext).toEqual({ intendedAction: "cherry_pick_checkout", payload: { op_key: "op3" } });
    expect(host.callsOf("continue_operation")).toHaveLength(0);
    checkoutConflictToDisk("op3", []);
    expect(host.callsOf("continue_operation")).toEqual([{ opKey: "op3", action: { type: "CheckoutConflictToDisk" } }]);
  });
});

describe("the resolution menu", () => {
  const inMemory = (file: ChangedFile): ProcessorStatus => ({
    Paused: {
      metadata: { op_key: "k", context: { type: "CherryPick" }, is_cancellable: true },
      progress: null,
      filesystem_changed: false,
      reason: {
        InMemConflict: { current_step: 1, total_steps: 1, commit_being_applied_oid: oid("b"), original_parent_oid: oid("p"), metadata: META, changed_files: [file] },
      },
    },
  });
  beforeEach(() => {
    resetStores();
    muteConsole("log", "warn");
  });

  it("Resolve Manually on a conflict held in memory explains that it must be checked out to disk first", async () => {
    const file = conflicted("notes.txt", "ModifyModify");
    applyStatePayload(readyPayload({}, inMemory(file)));
    const user = userEvent.setup();
    render(<ConflictStrategyMenu file={file} />);
    await user.click(screen.getByRole("button", { name: /Resolution of notes.txt/ }));
    await user.click(await screen.findByRole("menuitemradio", { name: "Resolve Manually" }));
    expect(useUiStore.getState().notifications.map((n) => [n.message, n.variant])).toEqual([[manualInMemoryText("notes.txt"), "info"]]);
    expect(useUiStore.getState().conflictResolutionStrategies.get("notes.txt") ?? "none").toBe("none");
    // Another strategy is taken as before.
    await user.click(screen.getByRole("button", { name: /Resolution of notes.txt/ }));
    await user.click(await screen.findByRole("menuitemradio", { name: /Accept changes from/ }));
    expect(useUiStore.getState().conflictResolutionStrategies.get("notes.txt")).toBe("theirs");
  });
});

describe("strategies end with their pause", () => {
  const paused = (opKey: string, commit: string, step = 1): ProcessorStatus => ({
    Paused: {
      metadata: { op_key: opKey, context: { type: "CherryPick" }, is_cancellable: true },
      progress: null,
      filesystem_changed: false,
      reason: {
        InMemConflict: { current_step: step, total_steps: 2, commit_being_applied_oid: commit, original_parent_oid: oid("p"), metadata: META, changed_files: [] },
      },
    },
  });
  beforeEach(() => {
    resetStores();
    muteConsole("log", "warn");
  });

  it.each<[string, ProcessorStatus]>([
    ["the operation goes on", { Busy: { metadata: { op_key: "k1", context: { type: "CherryPick" }, is_cancellable: true }, progress: null } }],
    ["it ends", "Idle"],
    ["the same operation pauses on its next commit", paused("k1", oid("d"), 2)],
    ["another operation pauses", paused("k2", oid("c"))],
  ])("are forgotten when %s", (_, next) => {
    applyStatePayload(readyPayload({}, paused("k1", oid("c"))));
    renderHook(() => useConflictStrategyReset());
    useUiStore.getState().setConflictResolutionStrategy("a.txt", "ours");
    act(() => applyStatePayload(readyPayload({}, paused("k1", oid("c")))));
    expect(useUiStore.getState().conflictResolutionStrategies.get("a.txt")).toBe("ours");
    act(() => applyStatePayload(readyPayload({}, next)));
    expect(useUiStore.getState().conflictResolutionStrategies.size).toBe(0);
  });
});
