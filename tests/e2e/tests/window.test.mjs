// Window "main": shown on request, minimised, closed (which ends the process cleanly).
import assert from "node:assert/strict";
import fs from "node:fs";
import { test, waitFor } from "../lib/harness.mjs";

function processState(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "")[0];
  } catch {
    return "gone";
  }
}

test("the window shows, minimises and closes", async (ctx) => {
  assert.deepEqual(await ctx.invoke("show_main_window"), { ok: true, value: null });
  assert.deepEqual(await ctx.invoke("plugin:window|is_visible"), { ok: true, value: true });
  assert.deepEqual(await ctx.invoke("plugin:window|title"), { ok: true, value: "Git Stravel" });
  assert.deepEqual(await ctx.invoke("plugin:window|is_decorated"), { ok: true, value: false });
  const size = await ctx.invoke("plugin:window|inner_size");
  assert.deepEqual(size, { ok: true, value: { width: 1440, height: 900 } });

  assert.deepEqual(await ctx.invoke("plugin:window|minimize"), { ok: true, value: null });
  await waitFor(async () => (await ctx.invoke("plugin:window|is_minimized")).value === true,
    "the window manager to report the window minimised");

  const pid = (await ctx.invoke("__test_pid")).value;
  assert.ok(Number.isInteger(pid));
  // The close ends the process; the page's call may never be answered.
  try {
    await ctx.page(`window.__STRAVEL_IPC__.invoke("plugin:window|close", {}).catch(() => {}); return null;`);
  } catch {
    // The window may be gone before the script's own answer.
  }
  await waitFor(() => ["gone", "Z"].includes(processState(pid)), `process ${pid} to end`);
});

test("a screenshot of a window where nothing changes arrives", async (ctx) => {
  await ctx.waitForRepository();
  // Nothing left to paint: every animation over, the pointer away from the window's controls.
  await ctx.waitInPage(`return document.getAnimations().every((a) => a.playState !== "running");`, { what: "the animations to end" });
  for (let i = 0; i < 3; i++) {
    const png = Buffer.from(await ctx.screenshot(), "base64");
    assert.equal(png.subarray(1, 4).toString("latin1"), "PNG");
    assert.ok(png.length > 1000, `a picture of the window (${png.length} bytes)`);
  }
}, {
  repository: (repo) => {
    repo.commit("only", { "a.txt": "a\n" });
  },
});
