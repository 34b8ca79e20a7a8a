// Start-up: the window opens on the last repository of workspace.json with the first state
// injected, and the page's frontend_ready brings the broadcasts (a repeated one, as after a
// reload, sends the whole state again).
import assert from "node:assert/strict";
import { escapeRegExp, test } from "../lib/harness.mjs";

test("the window opens on the last repository with the injected state, then a Ready broadcast after frontend_ready", async (ctx) => {
  await ctx.waitForRepository();
  // Each line is written when the shell gets there (the last one after the page's
  // frontend_ready), not when the window shows the repository: wait for each.
  for (const line of [
    new RegExp(`Starting eager load of repository: ${escapeRegExp(ctx.repo.path)}`),
    // The snapshot is Ready when the load finished before the window, else InitialOpening.
    /Injecting (cached repo state \(Ready\)|InitialOpening state for: .*) with 1 repository entries/,
    /Successfully injected initial state payload into window/,
    /StateBroadcaster created and started/,
  ]) {
    await ctx.waitForLog(line);
  }

  // A second frontend_ready (a reloaded page does the same) sends every section again.
  await ctx.page(`window.__e2eStates = [];
    window.__STRAVEL_IPC__.listen("Tauri-State-Changed", (e) => window.__e2eStates.push(e.payload));
    return null;`);
  assert.deepEqual(await ctx.invoke("frontend_ready"), { ok: true, value: null });
  const state = await ctx.waitInPage(
    `return window.__e2eStates.find((s) => s.app_repo_status && s.app_repo_status.type === "Ready" && s.app_settings);`,
    { what: "a Ready broadcast" });
  assert.equal(state.repo_state.view_model.repository_path, ctx.repo.path);
  assert.deepEqual(state.repository_entries.map((e) => [e.status, e.path]), [["Active", ctx.repo.path]]);
  assert.equal(state.process_state.processor_status, "Idle");
}, {
  repository: (repo) => {
    repo.commit("first", { "a.txt": "one\n" });
    repo.commit("second", { "a.txt": "two\n" });
  },
});
