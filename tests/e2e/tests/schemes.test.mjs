// The diff and asset URI schemes as the page sees them.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "../lib/harness.mjs";

// A 1 x 1 PNG.
const PNG = Buffer.from(
  "89504e470d0a1a0a0000000d4948445200000001000000010806000000" +
  "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201" +
  "6f0d8b8b0000000049454e44ae426082", "hex");

test("diff://localhost/<id> answers the payload bytes with its headers", async (ctx) => {
  await ctx.invoke("__test_put_diff_blob", { id: "blob-1", bytes: [0, 1, 2, 254, 255] });
  const r = await ctx.page(`
    async function get(url) {
      const response = await fetch(url);
      const bytes = Array.from(new Uint8Array(await response.arrayBuffer()));
      return { status: response.status, type: response.headers.get("content-type"),
               cache: response.headers.get("cache-control"), bytes };
    }
    // The error replies carry no CORS header: from the page's origin they are network errors.
    const text = async (url) => { try { const x = await fetch(url); return { status: x.status }; } catch (e) { return "refused"; } };
    return { hit: await get("diff://localhost/blob-1"), again: await get("diff://localhost/blob-1"),
             miss: await text("diff://localhost/nope"), empty: await text("diff://localhost/") };
  `);
  assert.deepEqual(r.hit, { status: 200, type: "application/octet-stream", cache: "no-cache", bytes: [0, 1, 2, 254, 255] });
  assert.deepEqual(r.again, r.hit);
  assert.equal(r.miss, "refused");
  assert.equal(r.empty, "refused");
});

test("the asset scheme serves avatars and refuses paths outside the avatars folder", async (ctx) => {
  const avatars = path.join(ctx.appFolder, "avatars");
  fs.mkdirSync(avatars, { recursive: true });
  fs.writeFileSync(path.join(avatars, "a.png"), PNG);
  fs.writeFileSync(path.join(ctx.appFolder, "secret.png"), PNG);
  fs.writeFileSync(path.join(ctx.root, "outside.png"), PNG);
  fs.symlinkSync(path.join(ctx.root, "outside.png"), path.join(avatars, "link.png"));
  const cases = {
    inside: path.join(avatars, "a.png"),
    dotdot: `${avatars}/../secret.png`,
    symlink: path.join(avatars, "link.png"),
    outside: path.join(ctx.root, "outside.png"),
    missing: path.join(avatars, "missing.png"),
  };
  const r = await ctx.page(`
    const cases = arguments[0];
    const load = (file) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve("loaded " + img.naturalWidth + "x" + img.naturalHeight);
      img.onerror = () => resolve("refused");
      img.src = "asset://localhost/" + encodeURIComponent(file);
    });
    const out = {};
    for (const [name, file] of Object.entries(cases)) out[name] = await load(file);
    return out;
  `, cases);
  assert.deepEqual(r, { inside: "loaded 1x1", dotdot: "refused", symlink: "refused", outside: "refused", missing: "refused" });
});
