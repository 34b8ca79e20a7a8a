// Deep history in the real window: git-stravel (release build) under Xvfb on a linear history of
// 82,000 commits, driven through WebKitWebDriver with the end-to-end harness. Prints, never asserts:
//   paint      what painting takes in this session: the list moved by one row, the whole window;
//   jump       a jump to rows already shown (no page asked): what a screen of new rows costs;
//   bridge     get_commit_history_page called from the page (back end, bridge and JSON parse),
//              pages of 50 from the top, median and 90th percentile;
//   wheel      down from the top at one row a frame (300 frames) and ten (400 frames): how often
//              the view met the end of the shown rows, the frames' length, and each time more
//              rows were shown, from the list's ask to the painted frame with them;
//   End        one scroll to the end of the shown rows until the frame painted with the next
//              rows, from the scroll and from the list's ask, over 40 pages, and how many of
//              those pages waited for the back end (the rest came from the rows read ahead);
//   (painted: the first task after the frame's animation callbacks, which runs after its paint)
//   hold End   the End key held (sent at the key-repeat rate of 30 per second) on the focused
//              list from the top: seconds until row 20,000 is loaded and drawn.
// Usage: bench/window/run.sh [build/release/app/git-stravel] [history repository folder]
import path from "node:path";
import { test, runAll } from "../../tests/e2e/lib/harness.mjs";
import { historyRepository } from "./history_repo.mjs";

const repoDir = path.resolve(process.argv[3] ?? process.env.HISTORY_REPO ?? "/tmp/stravel-history-82k");
const target = Number(process.env.HISTORY_TARGET_ROW ?? 20_000);

const stats = (xs) => {
  if (xs.length === 0) return "none";
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${s.at(-1).toFixed(1)} ms (${s.length} pages)`;
};

const LIST = `section[data-pane="workspace"] [data-virtual-list]`;
// Shared by the page scripts below: the list, its shown rows (54 px each), the next animation
// frame, and the moment the next frame was painted (the first task after its animation
// callbacks, which runs after its paint).
const HELPERS = `const list = document.querySelector('${LIST}');
  const rows = () => Math.round(list.firstElementChild.offsetHeight / 54);
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const painted = () => new Promise((r) => requestAnimationFrame(() => { const c = new MessageChannel(); c.port1.onmessage = () => r(performance.now()); c.port2.postMessage(0); }));
  `;
// Rows loaded: the virtual list's scrolled element is as tall as all rows (54 px each).
const ROWS = `(() => { const l = document.querySelector('${LIST}'); return l ? Math.round(l.firstElementChild.offsetHeight / 54) : 0; })()`;

test("history hold End", async (ctx) => {
  await ctx.waitForRepository(repoDir);
  await ctx.waitInPage(`return ${ROWS} >= 50;`, { what: "the first page" });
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
  prepare: async (setup) => {
    await historyRepository(repoDir);
    setup.writeWorkspace([repoDir]);
  },
});

test("history scroll", async (ctx) => {
  await ctx.waitForRepository(repoDir);
  await ctx.waitInPage(`return ${ROWS} >= 50;`, { what: "the first page" });
  const head = ctx.git(repoDir, "rev-parse", "HEAD").trim();

  // What a frame takes in this session with nothing to draw: the resolution of the next figures.
  const frames = await ctx.page(
    `const times = []; let t = performance.now();
     for (let i = 0; i < 40; i++) { await new Promise((r) => requestAnimationFrame(() => r())); const n = performance.now(); times.push(n - t); t = n; }
     return times;`);
  console.log(`idle frame ${stats(frames).replace(/pages/, "frames")}`);

  // What painting the list takes here with no rows to add: its view moved by one row (one row
  // drawn) and the whole window repainted. The figures below cannot be smaller.
  const floor = await ctx.page(
    `${HELPERS}
     const step = [], whole = [];
     for (let i = 0; i < 30; i++) { const t = performance.now(); list.scrollTop += i % 2 ? 54 : -54; step.push(await painted() - t); }
     for (let i = 0; i < 30; i++) { const t = performance.now(); document.body.style.outline = (i % 2) + "px solid transparent"; whole.push(await painted() - t); }
     document.body.style.outline = "";
     return { step, whole };`);
  console.log(`paint      one row scrolled: ${stats(floor.step).replace(/pages/, "frames")}; the whole window: ${stats(floor.whole).replace(/pages/, "frames")}`);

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

  // Scrolling down as a wheel does from the top, slowly (one row a frame, 300 frames) and fast
  // (ten rows a frame, 400 frames): how often the view met the end of the shown rows, the
  // frames' length, and each time more rows were shown (asked at the end, or shown ahead of the
  // view) from that moment until the frame showing them was painted (the first task after that
  // frame's animation callbacks).
  for (const [name, rowsPerFrame, frameCount] of [["slowly", 1, 300], ["fast", 10, 400]]) {
    const wheel = await ctx.page(
      `${HELPERS}
             list.scrollTop = 0;
       for (let i = 0; i < 10; i++) await frame();
       const times = [], frames = [];
       let shown = rows(), atEnd = 0, last = performance.now();
       const marks = ["history-next-page", "history-show-ahead"];
       marks.forEach((m) => performance.clearMarks(m));
       for (let i = 0; i < arguments[1]; i++) {
         list.scrollTop += 54 * arguments[0];
         const t = await painted();
         frames.push(t - last);
         last = t;
         if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) atEnd += 1;
         const now = rows();
         if (now > shown) {
           const asked = marks.flatMap((m) => performance.getEntriesByName(m, "mark")).sort((a, b) => a.startTime - b.startTime).at(-1);
           if (asked) times.push(t - asked.startTime);
           marks.forEach((m) => performance.clearMarks(m));
           shown = now;
         }
       }
       return { times, frames, atEnd, shown };`, rowsPerFrame, frameCount);
    console.log(`wheel      ${name}: ${wheel.shown} rows shown; the view met their end in ${wheel.atEnd} of ${frameCount} frames; frames ${stats(wheel.frames).replace(/pages/, "frames")}`);
    console.log(`           more rows, from the ask to the frame painted with them: ${stats(wheel.times).replace(/pages/, "times")}`);
  }

  // One scroll to the end per page; the next page is drawn when the list has grown and a frame
  // passed. The list marks the moment it asks for the next rows ("history-next-page").
  const pages = await ctx.page(
    `${HELPERS}
     const times = [], fromRequest = [];
     // The pane is aria-busy while the list waits for rows the back end has not sent yet.
     const pane = list.closest("section");
     let waited = 0, busy = false;
     new MutationObserver(() => { if (pane.getAttribute("aria-busy") === "true") busy = true; })
       .observe(pane, { attributes: true, attributeFilter: ["aria-busy"] });
     for (let i = 0; i < 40; i++) {
       await frame(); await frame();
       const before = rows();
       performance.clearMarks("history-next-page");
       busy = false;
       const t0 = performance.now();
       list.scrollTop = list.scrollHeight;
       let t1 = t0;
       while (rows() <= before) {
         t1 = await painted();
         if (performance.now() - t0 > 10000) throw new Error("no next page after 10 s at " + before + " rows");
       }
       times.push(t1 - t0);
       const asked = performance.getEntriesByName("history-next-page", "mark")[0];
       if (asked) fromRequest.push(t1 - asked.startTime);
       if (busy) waited += 1;
       // Off the end, and quiet: rows shown ahead meanwhile must not count as the next page.
       list.scrollTop = Math.max(0, list.scrollTop - 54 * 20);
       for (let n = rows(), quiet = 0; quiet < 4; ) {
         await new Promise((r) => setTimeout(r, 50));
         if (rows() === n) quiet += 1; else { n = rows(); quiet = 0; }
       }
     }
     return { times, fromRequest, waited };`);
  console.log(`End        next page from the scroll to the frame painted with it: ${stats(pages.times)}`);
  if (pages.fromRequest.length) console.log(`           from the request: ${stats(pages.fromRequest)}`);
  console.log(`           ${pages.waited} of ${pages.times.length} waited for the back end`);

  // A jump to rows already shown, far from the end (no page asked): what a screen of new rows
  // costs to draw, for comparison with the jumps to the end below.
  const jumps = await ctx.page(
    `${HELPERS}
     for (let i = 0; i < 6; i++) { list.scrollTop = list.scrollHeight; await new Promise((r) => setTimeout(r, 100)); }
     const count = Math.round(list.firstElementChild.offsetHeight / 54), times = [];
     for (let i = 0; i < 30; i++) {
       await painted(); await new Promise((r) => setTimeout(r, 100));
       const t = performance.now();
       list.scrollTop = (((i * 7919) % (count - 200)) + 20) * 54;
       times.push(await painted() - t);
     }
     list.scrollTop = 0;
     return times;`);
  console.log(`jump       to rows already shown, no page asked, from the scroll to the painted frame: ${stats(jumps).replace(/pages/, "jumps")}`);

}, {
  prepare: async (setup) => {
    await historyRepository(repoDir);
    setup.writeWorkspace([repoDir]);
  },
});

await runAll({ binary: path.resolve(process.argv[2]), artifacts: path.join(import.meta.dirname, "artifacts") });
