// Window "main": shown on request, minimised, closed (which ends the process cleanly).
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "../lib/harness.mjs";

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
  let minimized = false;
  for (let i = 0; i < 300 && !minimized; i++) {  // 30 s at most, against a hang
    minimized = (await ctx.invoke("plugin:window|is_minimized")).value === true;
    if (!minimized) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(minimized, true, "the window manager reports the window minimised");

  const pid = (await ctx.invoke("__test_pid")).value;
  assert.ok(Number.isInteger(pid));
  // The close ends the process; the page's call may never be answered.
  try {
    await ctx.page(`window.__STRAVEL_IPC__.invoke("plugin:window|close", {}).catch(() => {}); return null;`);
  } catch {
    // The window may be gone before the script's own answer.
  }
  let state = processState(pid);
  for (let i = 0; i < 100 && state !== "gone" && state !== "Z"; i++) {
    await new Promise((r) => setTimeout(r, 100));
    state = processState(pid);
  }
  assert.ok(state === "gone" || state === "Z", `process ${pid} still running (${state})`);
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
