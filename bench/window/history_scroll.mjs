// Deep history in the real window: git-stravel (release build) under Xvfb on a linear history of
// 82,000 commits, driven through WebKitWebDriver with the end-to-end harness. Prints, never asserts:
//   bridge     get_commit_history_page called from the page (back end, bridge and JSON parse),
//              pages of 50 from the top, median and 90th percentile;
//   next page  one scroll to the end of the loaded rows until the next rows are drawn (a frame
//              has passed with them in the list), median and 90th percentile over 40 pages;
//   hold End   the End key held (sent at the key-repeat rate of 30 per second) on the focused
//              list from the top: seconds until row 20,000 is loaded and drawn.
// Usage: bench/window/run.sh [build/release/app/git-stravel] [history repository folder]
import path from "node:path";
import { test, runAll } from "../../tests/e2e/lib/harness.mjs";
import { historyRepository } from "./history_repo.mjs";

const repoDir = path.resolve(process.argv[3] ?? process.env.HISTORY_REPO ?? "/tmp/stravel-history-82k");
const target = Number(process.env.HISTORY_TARGET_ROW ?? 20_000);

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${s.at(-1).toFixed(1)} ms (${s.length} pages)`;
};

const LIST = `section[data-pane="workspace"] [data-virtual-list]`;
// Rows loaded: the virtual list's scrolled element is as tall as all rows (54 px each).
const ROWS = `(() => { const l = document.querySelector('${LIST}'); return l ? Math.round(l.firstElementChild.offsetHeight / 54) : 0; })()`;

test("history hold End", async (ctx) => {
  await ctx.waitForRepository(repoDir, { timeoutMs: 120000 });
  await ctx.waitInPage(`return ${ROWS} >= 50;`, { timeoutMs: 60000, what: "the first page" });
  // Hold End from the top, on the focused list.
  await ctx.page(`const l = document.querySelector('${LIST}'); l.scrollTop = 0; l.tabIndex = -1; l.focus(); return null;`);
  const { Key } = await import("../../tests/e2e/node_modules/selenium-webdriver/index.js");
  const started = Date.now();
  let reached = 0;
  let presses = 0;
  let emulated = false;
  while (Date.now() - started < 60000) {
    const t = Date.now();
    if (emulated) await ctx.page(`const l = document.querySelector('${LIST}'); l.scrollTop = l.scrollHeight; return null;`);
    else await ctx.driver.actions({ async: true }).keyDown(Key.END).keyUp(Key.END).perform();
    presses += 1;
    if (presses === 3 && !emulated && (await ctx.page(`return document.querySelector('${LIST}').scrollTop;`)) === 0) {
      emulated = true; // the key does not reach the list here: scroll as End would
      console.log("hold End   (End does not scroll the list in this session; scrolling to the end in the page instead)");
    }
    reached = await ctx.page(`return ${ROWS};`);
    if (reached >= target) break;
    const wait = 33 - (Date.now() - t);
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  const seconds = (Date.now() - started) / 1000;
  const bottom = await ctx.page(`const l = document.querySelector('${LIST}'); return Math.round((l.scrollTop + l.clientHeight) / l.scrollHeight * 100);`);
  console.log(`hold End   ${reached >= target ? `row ${target} after ${seconds.toFixed(1)} s` : `only ${reached} rows after ${seconds.toFixed(1)} s`} (${presses} presses, view at ${bottom}% of the list)`);
}, {
  timeoutMs: 300000,
  prepare: async (setup) => {
    await historyRepository(repoDir);
    setup.writeWorkspace([repoDir]);
  },
});

test("history scroll", async (ctx) => {
  await ctx.waitForRepository(repoDir, { timeoutMs: 120000 });
  await ctx.waitInPage(`return ${ROWS} >= 50;`, { timeoutMs: 60000, what: "the first page" });
  const head = ctx.git(repoDir, "rev-parse", "HEAD").trim();

  // What a frame takes in this session with nothing to draw: the resolution of the next figures.
  const frames = await ctx.page(
    `const times = []; let t = performance.now();
     for (let i = 0; i < 40; i++) { await new Promise((r) => requestAnimationFrame(() => r())); const n = performance.now(); times.push(n - t); t = n; }
     return times;`);
  console.log(`idle frame ${stats(frames).replace(/pages/, "frames")}`);

  // The bridge alone: successive pages, as the list asks them.
  const bridge = await ctx.page(
    `let token = null; const times = [];
     for (let i = 0; i < 40; i++) {
       const t0 = performance.now();
       const page = await window.__STRAVEL_IPC__.invoke("get_commit_history_page", { startCommitOid: arguments[0], pageSize: 50, pageToken: token });
       times.push(performance.now() - t0);
       token = page.next_page_token;
     }
     return times;`, head);
  console.log(`bridge     ${stats(bridge)}`);

  // One scroll to the end per page; the next page is drawn when the list has grown and a frame passed.
  const pages = await ctx.page(
    `const list = document.querySelector('${LIST}');
     const rows = () => Math.round(list.firstElementChild.offsetHeight / 54);
     const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
     const times = [], asked = [];
     // The pane is aria-busy from the moment the page is asked until it is taken.
     const pane = list.closest("section");
     let askedAt = null;
     new MutationObserver(() => { if (askedAt === null && pane.getAttribute("aria-busy") === "true") askedAt = performance.now(); })
       .observe(pane, { attributes: true, attributeFilter: ["aria-busy"] });
     for (let i = 0; i < 40; i++) {
       await frame(); await frame();
       const before = rows();
       const t0 = performance.now();
       askedAt = null;
       list.scrollTop = list.scrollHeight;
       while (rows() <= before) {
         await frame();
         if (performance.now() - t0 > 10000) throw new Error("no next page after 10 s at " + before + " rows");
       }
       times.push(performance.now() - t0);
       if (askedAt !== null) asked.push(askedAt - t0);
       // Off the end, and quiet: a page asked ahead meanwhile must not count as the next one.
       list.scrollTop = Math.max(0, list.scrollTop - 54 * 20);
       for (let n = rows(), quiet = 0; quiet < 4; ) {
         await new Promise((r) => setTimeout(r, 50));
         if (rows() === n) quiet += 1; else { n = rows(); quiet = 0; }
       }
     }
     return { times, asked };`);
  console.log(`next page  ${stats(pages.times)}`);
  if (pages.asked.length) console.log(`  of which scroll to request: ${stats(pages.asked)}`);

}, {
  timeoutMs: 300000,
  prepare: async (setup) => {
    await historyRepository(repoDir);
    setup.writeWorkspace([repoDir]);
  },
});

await runAll({ binary: path.resolve(process.argv[2]), artifacts: path.join(import.meta.dirname, "artifacts") });
