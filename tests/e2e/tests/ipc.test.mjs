// Commands, rejections, events and per-call channels between the page and the host.
import assert from "node:assert/strict";
import { PAGE_HANG_GUARD_MS, test } from "../lib/harness.mjs";

test("a command reaches the host and its reply and rejections reach the page unchanged", async (ctx) => {
  const echo = await ctx.invoke("__test_echo", { a: 1, pageToken: null, nested: { list: [1, "x", true] } });
  assert.deepEqual(echo, { ok: true, value: { a: 1, pageToken: null, nested: { list: [1, "x", true] } } });

  const git = await ctx.invoke("__test_reject", { error: { Git: "boom" } });
  assert.deepEqual(git, { ok: false, error: { Git: "boom" } });
  const two = await ctx.invoke("__test_reject", { error: { Git: "a", Generic: "b" } });
  assert.deepEqual(two, { ok: false, error: { Git: "a", Generic: "b" } });

  // A failing application command answers its BackendError.
  const open = await ctx.invoke("open_repository", { path: "/nowhere" });
  assert.equal(open.ok, false);
  assert.match(open.error.Generic, /^Failed to open repository: /);
  // Unknown names, in any spelling, are plain texts.
  assert.deepEqual(await ctx.invoke("Open_repository"), { ok: false, error: "Command Open_repository not found" });
  // Plug-in commands outside the grants of window "main" are refused.
  const maximize = await ctx.invoke("plugin:window|maximize");
  assert.equal(maximize.ok, false);
  assert.match(maximize.error, /not allowed/);
  assert.deepEqual(await ctx.invoke("plugin:app|version"), { ok: true, value: "0.1.4" });
});

test("events and channel messages reach the page in the order sent", async (ctx) => {
  const result = await ctx.page(`
    const ipc = window.__STRAVEL_IPC__;
    const events = [];
    const messages = [];
    const id = ipc.listen("e2e-event", (e) => events.push(e.payload.index));
    const channel = ipc.registerChannel((m) => messages.push(m.index));
    await ipc.invoke("__test_events", { event: "e2e-event", count: 200, onEvent: { __channel__: channel } });
    const end = Date.now() + ${PAGE_HANG_GUARD_MS};
    while ((events.length < 200 || messages.length < 200) && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 20));
    }
    ipc.unlisten("e2e-event", id);
    return { events, messages };
  `);
  const expected = Array.from({ length: 200 }, (_, i) => i);
  assert.deepEqual(result.events, expected);
  assert.deepEqual(result.messages, expected);
});

test("log records of the host reach the page as log://log events", async (ctx) => {
  const records = await ctx.page(`
    const ipc = window.__STRAVEL_IPC__;
    const seen = [];
    const id = ipc.listen("log://log", (e) => seen.push(e.payload));
    try { await fetch("diff://localhost/no-such-blob"); } catch (e) { /* refused: no CORS header on errors */ }
    const end = Date.now() + ${PAGE_HANG_GUARD_MS};
    while (!seen.some((r) => r.message.includes("no-such-blob")) && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 20));
    }
    ipc.unlisten("log://log", id);
    return seen;
  `);
  const record = records.find((r) => r.message.includes("no-such-blob"));
  assert.ok(record, JSON.stringify(records));
  assert.equal(record.level, 4);
  assert.match(record.message, /diff:\/\/ protocol blob not found: 'no-such-blob'/);
});
