// The page by keyboard alone, and the long-content layouts (a 30,000-line diff, a long file name),
// in the real window with git as the oracle.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { GIT_ENV, PAGE_HANG_GUARD_MS, test, waitFor, waitForEqual, waitForValue } from "../lib/harness.mjs";
import { writeTopicHistory } from "../lib/histories.mjs";
import { gitHttpServer } from "../lib/servers.mjs";

const FILES = '[role="listbox"][aria-label="Changed files"]';
const DIFF = '[role="document"][aria-label="Diff"]';

function git(cwd, ...args) {
  return execFileSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, ...GIT_ENV }, maxBuffer: 64 << 20 });
}

/** An empty repository on main in the test's folder, with the identity the application commits with. */
function initRepo(ctx) {
  const repo = path.join(ctx.root, "repo");
  fs.mkdirSync(repo, { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  git(repo, "config", "user.name", "E2E Tester");
  git(repo, "config", "user.email", "e2e@example.com");
  return repo;
}

/** `count` commits c1..c{count} on main, each changing log.txt, written at once by fast-import; checked out. */
function writeLinearHistory(repo, count) {
  const stream = [];
  for (let i = 1; i <= count; i++) {
    const data = `${i}\n`;
    stream.push("commit refs/heads/main", `committer E2E Tester <e2e@example.com> ${1704067200 + i} +0000`,
      `data ${`c${i}`.length}`, `c${i}`, "M 100644 inline log.txt", `data ${data.length}`, data.slice(0, -1), "");
  }
  execFileSync("git", ["fast-import", "--quiet"], { cwd: repo, input: stream.join("\n") + "\n", env: { ...process.env, ...GIT_ENV } });
  git(repo, "reset", "-q", "--hard", "main");
}

function makeRepo(ctx, files, edits) {
  const repo = initRepo(ctx);
  for (const [rel, text] of Object.entries(files)) fs.writeFileSync(path.join(repo, rel), text);
  git(repo, "add", "-A");
  git(repo, "commit", "-q", "-m", "base");
  for (const [rel, text] of Object.entries(edits)) {
    fs.mkdirSync(path.dirname(path.join(repo, rel)), { recursive: true });
    fs.writeFileSync(path.join(repo, rel), text);
  }
  return repo;
}

async function openRepo(ctx, repo) {
  await ctx.waitInPage(`return document.querySelector('header[aria-label="Title bar"]') !== null;`, { what: "the title bar" });
  const answer = await ctx.requireCommand("open_repository", { path: repo });
  assert.ok(answer.ok, `open_repository failed: ${JSON.stringify(answer.error)}`);
  await ctx.waitForRepository(repo);
}

/** Presses keys in the focused element, as a user at the keyboard does. */
const press = (ctx, ...keys) => ctx.driver.actions().sendKeys(...keys).perform();
const chord = (ctx, modifier, key) => ctx.driver.actions().keyDown(modifier).sendKeys(key).keyUp(modifier).perform();

/** Whether the focused element matches `selector` (and, when given, has exactly the text `label`). */
const focusIs = (ctx, selector, label = null) =>
  ctx.page(
    `const el = document.activeElement;
     return !!el && el.matches(arguments[0]) && (arguments[1] === null || el.textContent.trim() === arguments[1]);`,
    selector,
    label,
  );

/** Presses Tab (with Shift when `back`) until the focus is on what `selector` finds. */
async function tabTo(ctx, selector, what, { back = false, max = 300, label = null } = {}) {
  for (let i = 0; i < max; i++) {
    if (await focusIs(ctx, selector, label)) return;
    if (back) await chord(ctx, Key.SHIFT, Key.TAB);
    else await press(ctx, Key.TAB);
  }
  const at = await ctx.page(`const el = document.activeElement; return el ? el.outerHTML.slice(0, 200) : "nothing";`);
  throw new Error(`Tab never reached ${what}; the focus is on ${at}`);
}

const text = (lines) => lines.join("\n") + "\n";
const LINES = Array.from({ length: 10 }, (_, i) => `line ${i + 1}`);

/**
 * A git server on the loopback address (`git http-backend` behind a small CGI bridge) that holds
 * every push until `release()`: a push started from the page is still running when the test
 * looks, however fast the machine. Resolves to {url(name), release(), close()}.
 */
async function gatedGitServer(projectRoot) {
  let open = false;
  const waiting = [];
  const server = await gitHttpServer(projectRoot, {
    hold: (req, run) => {
      if (open || !req.url.includes("git-receive-pack") || req.method !== "POST") return false;
      waiting.push(run);
      return true;
    },
  });
  return {
    url: server.url,
    release: () => {
      open = true;
      for (const go of waiting.splice(0)) go();
    },
    close: server.close,
  };
}

/** The focused element, described for a failure message. */
const focused = (ctx) => ctx.page(`const el = document.activeElement; return el ? el.outerHTML.slice(0, 160) : "nothing";`);
/** Asserts the focus is on the element `selector` finds (with the text `label`, when given). */
async function assertFocus(ctx, selector, what, label = null) {
  // A focus the page places itself lands a task or a frame after the key or the event.
  await waitForValue(async () => ((await focusIs(ctx, selector, label)) ? true : await focused(ctx)), (v) => v === true,
    `the focus on ${what}`);
}
/** Whether the button `selector` (with the text `label`) shows its operation running. */
const buttonBusy = (ctx, selector, label) =>
  ctx.page(
    `return [...document.querySelectorAll(arguments[0])].some((b) => b.textContent.trim() === arguments[1] &&
       (b.disabled || b.getAttribute("aria-disabled") === "true"));`,
    selector, label);

const ENABLED_BUTTON = 'button:not([disabled]):not([aria-disabled="true"])';
const SYNC = "[data-sync-button] > button";
const WORKSPACE_LIST = 'section[data-pane="workspace"] [role="listbox"]';

test("by keyboard alone: the palette, then a commit of two lines and a file, its push and a reword, the focus staying where the user works", async (ctx) => {
  const repo = makeRepo(ctx, { "notes.txt": text(LINES) }, {
    "notes.txt": text(["line 1", "line 2", "LINE 3 changed", "line 4", "line 5", "new a", "new b", "line 6", "line 7", "line 9", "line 10"]),
  });
  // A large file of noise goes in with the lines: its compression keeps the commit running long
  // enough for the page to show it running, on any machine.
  fs.writeFileSync(path.join(repo, "big.bin"), crypto.randomBytes(24 << 20));
  const edited = fs.readFileSync(path.join(repo, "notes.txt"));
  // origin: a bare copy of main behind a server that holds pushes until the test lets them go.
  const projects = path.join(ctx.root, "served");
  git(ctx.root, "clone", "-q", "--bare", repo, path.join(projects, "origin.git"));
  git(path.join(projects, "origin.git"), "config", "http.receivepack", "true");
  const server = await gatedGitServer(projects);
  try {
    git(repo, "remote", "add", "origin", server.url("origin.git"));
    git(repo, "update-ref", "refs/remotes/origin/main", "HEAD");
    git(repo, "branch", "-q", "--set-upstream-to=origin/main", "main");
    await openRepo(ctx, repo);

    // Ctrl+P: the palette opens and takes the focus; arrows and Enter choose "Toggle Settings".
    await chord(ctx, Key.CONTROL, "p");
    await waitFor(() => focusIs(ctx, 'aside[aria-label="Command Palette"] input'), "the focus in the palette's search field");
    await press(ctx, "settings");
    await press(ctx, Key.ARROW_DOWN);
    await waitFor(() => focusIs(ctx, 'aside[aria-label="Command Palette"] [role="listitem"]'), "the focus on the first entry");
    await press(ctx, Key.ENTER);
    await waitFor(() => ctx.page(`return document.querySelector('aside[aria-label="Options"]') !== null;`), "the Options panel");
    // Escape closes it, and the focus can go on through the page.
    await press(ctx, Key.ESCAPE);
    await waitFor(() => ctx.page(`return document.querySelector('aside[aria-label="Options"]') === null;`), "the Options panel to close");

    // big.bin is staged whole with Space on its box.
    const bigBox = `${FILES} [data-path="big.bin"] [role="checkbox"]`;
    await tabTo(ctx, bigBox, "the box of big.bin");
    await press(ctx, Key.SPACE);
    await waitFor(async () => (await ctx.page(`return document.querySelector(arguments[0]).getAttribute("aria-checked");`, bigBox)) === "true", "big.bin staged");

    // The file row: Tab reaches the list's row, Down goes on to notes.txt, Enter shows its diff.
    const NOTES = `${FILES} [role="option"][data-path="notes.txt"]`;
    await tabTo(ctx, `${FILES} [role="option"]`, "a row of the file list");
    if (!(await focusIs(ctx, NOTES))) await press(ctx, Key.ARROW_DOWN);
    await waitFor(() => focusIs(ctx, NOTES), "the notes.txt row");
    await press(ctx, Key.ENTER);
    const gutter = (kind, attr, n) => `${DIFF} [data-line-kind="${kind}"][${attr}="${n}"] [role="checkbox"]`;
    await waitFor(() => ctx.page(`return document.querySelector(arguments[0]) !== null;`, gutter("added", "data-new-line", 6)), "the diff of notes.txt");
    // The added line 6 and the removed line 8, each toggled with Space on its focused gutter.
    await tabTo(ctx, gutter("added", "data-new-line", 6), "the gutter of added line 6");
    await press(ctx, Key.SPACE);
    await tabTo(ctx, gutter("removed", "data-old-line", 8), "the gutter of removed line 8");
    await press(ctx, Key.SPACE);
    const checked = (sel) => ctx.page(`const el = document.querySelector(arguments[0]); return el && el.getAttribute("aria-checked");`, sel);
    await waitForEqual(async () => [
      await checked(gutter("added", "data-new-line", 6)),
      await checked(gutter("added", "data-new-line", 7)),
      await checked(gutter("removed", "data-old-line", 8)),
    ], ["true", "false", "true"], "lines 6 and 8 chosen, line 7 not");

    // The commit box (before the diff in the page) and its button.
    await tabTo(ctx, 'input[aria-label="Commit title"]', "the commit title", { back: true });
    await press(ctx, "Two lines by keyboard");
    await tabTo(ctx, ENABLED_BUTTON, "the Commit button", { label: "Commit", max: 30 });
    // Whether the page showed the commit running: the reason the focus could have been lost.
    await ctx.page(`window.__commitRan = false;
      const ran = () => [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Commit" && (b.disabled || b.getAttribute("aria-disabled") === "true"));
      window.__commitWatch = new MutationObserver(() => { if (ran()) window.__commitRan = true; });
      window.__commitWatch.observe(document.body, { subtree: true, childList: true, attributes: true });
      return null;`);
    await press(ctx, Key.ENTER);
    await waitFor(async () => git(repo, "rev-list", "--count", "HEAD").trim() === "2", "the commit");
    await waitFor(async () => !(await buttonBusy(ctx, "button", "Commit")) && (await ctx.page(`return window.__commitRan;`)),
      "the page to show the commit running and then ended");
    // The focus stayed on Commit while it ran and after.
    await assertFocus(ctx, "button", "the Commit button", "Commit");

    assert.equal(git(repo, "log", "-1", "--format=%s").trim(), "Two lines by keyboard");
    assert.deepEqual(
      execFileSync("git", ["show", "HEAD:notes.txt"], { cwd: repo }),
      Buffer.from(text(["line 1", "line 2", "line 3", "line 4", "line 5", "new a", "line 6", "line 7", "line 9", "line 10"])),
    );
    assert.equal(git(repo, "rev-parse", "HEAD:big.bin").trim(), git(repo, "hash-object", "big.bin").trim());
    assert.deepEqual(fs.readFileSync(path.join(repo, "notes.txt")), edited);

    // Push: the title bar's main sync action, by Shift+Tab from Commit. It stays focused while
    // the push runs (held by the server) and after.
    await waitFor(() => ctx.page(`return document.querySelector(arguments[0])?.textContent.trim() === "Push";`, SYNC), "the sync button to offer Push");
    await tabTo(ctx, SYNC, "the Push button", { back: true, label: "Push", max: 80 });
    await press(ctx, Key.ENTER);
    await waitFor(() => buttonBusy(ctx, SYNC, "Processing..."), "the push to show running");
    await assertFocus(ctx, SYNC, "the sync button while the push runs", "Processing...");
    server.release();
    await waitFor(() => git(path.join(projects, "origin.git"), "rev-parse", "main").trim() === git(repo, "rev-parse", "HEAD").trim(),
      "the push to reach origin");
    await waitFor(() => ctx.page(`return document.querySelector(arguments[0])?.textContent.trim() === "Up to date";`, SYNC), "the sync button to read Up to date");
    await assertFocus(ctx, SYNC, "the sync button after the push", "Up to date");

    // Reword: on from the sync button to the commit list, Down, F2, the new title, Reword.
    await tabTo(ctx, WORKSPACE_LIST, "the workspace commit list");
    await press(ctx, Key.ARROW_DOWN);
    await press(ctx, Key.F2);
    const TITLE = 'input[aria-label="Original commit title"]';
    await waitFor(() => focusIs(ctx, TITLE), "the focus in the reword title");
    await chord(ctx, Key.CONTROL, "a");
    await press(ctx, "Two lines, reworded");
    await tabTo(ctx, ENABLED_BUTTON, "the Reword button", { label: "Reword", max: 20 });
    await press(ctx, Key.ENTER);
    await waitFor(() => git(repo, "log", "-1", "--format=%s").trim() === "Two lines, reworded", "git log to show the reworded commit");
    await waitFor(() => focusIs(ctx, WORKSPACE_LIST), "the focus back in the commit list");
  } finally {
    server.close();
  }
});

test("by keyboard alone: a commit is chosen in the history, reworded with F2, then another branch is chosen in the picker", async (ctx) => {
  const repo = makeRepo(ctx, { "base.txt": "base\n" }, {});
  git(repo, "branch", "feature");
  // Enough files that the switch back to feature (which has none of them) usually runs long
  // enough for the page to show it running.
  fs.mkdirSync(path.join(repo, "many"));
  for (let i = 0; i < 3000; i++) fs.writeFileSync(path.join(repo, "many", `f${i}.txt`), `${i}\n`);
  for (const name of ["one", "two"]) {
    fs.writeFileSync(path.join(repo, `${name}.txt`), `${name}\n`);
    git(repo, "add", "-A");
    git(repo, "commit", "-q", "-m", name);
  }
  await openRepo(ctx, repo);
  const LIST = 'section[data-pane="workspace"] [role="listbox"]';
  const BRANCH = 'section[data-pane="workspace"] [role="combobox"][aria-label="Branch"]';
  const selected = () =>
    ctx.page(`return [...document.querySelectorAll(arguments[0] + ' [aria-selected="true"][data-commit-id]')].map((r) => r.dataset.commitId);`, LIST);

  // The commit list is reached by Tab; Down selects the first commit, the next Down the one below.
  await tabTo(ctx, LIST, "the workspace commit list");
  await press(ctx, Key.ARROW_DOWN);
  await waitFor(async () => (await selected()).join() === git(repo, "rev-parse", "HEAD").trim(), "HEAD's commit selected");
  await press(ctx, Key.ARROW_DOWN);
  const one = git(repo, "rev-parse", "HEAD~1").trim();
  await waitFor(async () => (await selected()).join() === one, "the commit below selected");

  // F2: the reword editor opens with the focus in the commit's title.
  await press(ctx, Key.F2);
  const TITLE = 'input[aria-label="Original commit title"]';
  await waitFor(() => focusIs(ctx, TITLE), "the focus in the reword title");
  assert.equal(await ctx.page(`return document.activeElement.value;`), "one");
  await chord(ctx, Key.CONTROL, "a");
  await press(ctx, "one, reworded");
  await tabTo(ctx, ENABLED_BUTTON, "the Reword button", { label: "Reword", max: 20 });
  await press(ctx, Key.ENTER);
  await waitFor(() => git(repo, "log", "--format=%s", "main").trim().split("\n").join() === "two,one, reworded,base", "git log to show the reworded commit");
  assert.equal(git(repo, "status", "--porcelain"), "");
  // The editor is gone and the focus is back in the commit list that opened it.
  await waitFor(() => focusIs(ctx, LIST), "the focus back in the commit list");

  // The branch picker: Enter opens it on its search field, Down goes into the branches
  // (feature, then main), Enter chooses; HEAD moves to feature.
  await tabTo(ctx, BRANCH, "the Branch button", { back: true, max: 20 });
  await press(ctx, Key.ENTER);
  await waitFor(() => focusIs(ctx, 'input[placeholder="Search branches..."]'), "the focus in the branch search");
  await press(ctx, Key.ARROW_DOWN);
  await waitFor(() => focusIs(ctx, '[role="menuitem"][data-branch="refs/heads/feature"]'), "the feature entry under the keys");
  // Whether the button shows a switch running (disabled, or aria-disabled).
  const busyNow = `const el = document.querySelector(arguments[0]); return !!el && (el.disabled || el.getAttribute("aria-disabled") === "true");`;
  await press(ctx, Key.ENTER);
  await waitFor(() => git(repo, "rev-parse", "--abbrev-ref", "HEAD").trim() === "feature", "HEAD to move to feature");
  await waitFor(() => ctx.page(`return document.querySelector(arguments[0])?.textContent === "feature";`, BRANCH), "the header to name feature");
  // The switch has ended: the button kept the focus while it ran, so the next Tab goes on from
  // it and not from the top of the page. (Whether the page showed it running depends on the
  // machine's speed; the page test covers the running state itself.)
  await waitFor(async () => !(await ctx.page(busyNow, BRANCH)), "the Branch button enabled again");
  await assertFocus(ctx, BRANCH, "the Branch button after the switch");
});

test("by keyboard alone: a split of the top commit of a 3,000-commit history; the staging pane follows the rewrite", async (ctx) => {
  const repo = initRepo(ctx);
  // 3,000 commits, far more than the page loads at first.
  writeLinearHistory(repo, 3000);
  for (const name of ["a.txt", "b.txt"]) fs.writeFileSync(path.join(repo, name), `${name}\n`);
  git(repo, "add", "-A");
  git(repo, "commit", "-q", "-m", "two files");
  const top = git(repo, "rev-parse", "HEAD").trim();
  await openRepo(ctx, repo);
  const PANE = "[data-context]";
  const paneTitle = () => ctx.page(`const h = document.querySelector(arguments[0] + " h2"); return h ? h.textContent : null;`, PANE);

  // The top commit: Tab to the list, Down; its changes are shown.
  await tabTo(ctx, WORKSPACE_LIST, "the workspace commit list");
  await press(ctx, Key.ARROW_DOWN);
  await waitFor(async () => (await paneTitle()) === `Changes in ${top.slice(0, 7)}`, "the top commit's changes");
  // F2, Space on a.txt's box, Tab to Split, Enter.
  await press(ctx, Key.F2);
  await waitFor(() => focusIs(ctx, 'input[aria-label="Original commit title"]'), "the focus in the split editor");
  const box = `${FILES} [data-path="a.txt"] [role="checkbox"]`;
  await tabTo(ctx, box, "the box of a.txt", { back: true, max: 40 });
  await press(ctx, Key.SPACE);
  await waitFor(async () => (await ctx.page(`return document.querySelector(arguments[0]).getAttribute("aria-checked");`, box)) === "true", "a.txt chosen");
  await tabTo(ctx, ENABLED_BUTTON, "the Split button", { label: "Split", max: 40 });
  await press(ctx, Key.ENTER);
  await waitFor(() => git(repo, "rev-list", "--count", "HEAD").trim() === "3002", "the split");
  // Two commits in its place: the new one with a.txt, what is left of the original with b.txt.
  const made = Object.fromEntries(["HEAD", "HEAD~1"].map((c) =>
    [git(repo, "log", "-1", "--format=%s", c).trim(), git(repo, "show", "--format=", "--name-only", c).trim()]));
  assert.deepEqual(made, { 'Split from "two files"': "a.txt", "two files": "b.txt" });
  assert.equal(git(repo, "rev-parse", "HEAD~2").trim(), git(repo, "rev-parse", `${top}~1`).trim());

  // The commit the pane showed is no longer on the branch: the pane follows the rewrite, back to
  // the working directory, though only the first rows of the history are loaded.
  let title = null;
  await waitFor(async () => (title = await paneTitle()) === "Uncommitted Changes", "the staging pane to leave the rewritten commit")
    .catch((error) => { throw new Error(`${error.message}: it shows "${title}"`); });
  await waitForEqual(() => ctx.page(`return document.querySelector(arguments[0]).dataset.context;`, PANE), "workspace", "the pane on the workspace");
  await waitForEqual(() => ctx.page(`return document.querySelectorAll(arguments[0] + ' [aria-selected="true"][data-commit-id]').length;`, WORKSPACE_LIST), 0,
    "no commit selected");
});

// A history far longer than the page loads at first: one End in the focused list selects the
// first commit git lists last (the root), loading what is needed, and shows its row.
test("by keyboard alone: one End in a 6,000-commit history selects its last commit and shows it", async (ctx) => {
  const repo = initRepo(ctx);
  writeLinearHistory(repo, 6000);
  const root = git(repo, "rev-list", "--max-parents=0", "HEAD").trim();
  await openRepo(ctx, repo);
  const selected = () =>
    ctx.page(`return [...document.querySelectorAll(arguments[0] + ' [aria-selected="true"][data-commit-id]')].map((r) => r.dataset.commitId);`, WORKSPACE_LIST);
  await tabTo(ctx, WORKSPACE_LIST, "the workspace commit list");
  await press(ctx, Key.ARROW_DOWN);
  await waitFor(async () => (await selected()).join() === git(repo, "rev-parse", "HEAD").trim(), "HEAD's commit selected");
  await press(ctx, Key.END);
  // The root's row, drawn inside the list's view, and the only one selected.
  const rootInView = () => ctx.page(`const list = document.querySelector(arguments[0] + " [data-virtual-list]");
    const row = list && list.querySelector('[data-commit-id="' + arguments[1] + '"]');
    if (!row) return false;
    const r = row.getBoundingClientRect(), box = list.getBoundingClientRect();
    return row.getAttribute("aria-selected") === "true" && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;`, WORKSPACE_LIST, root);
  await waitFor(rootInView, "the root commit selected and in view after one End");
  assert.deepEqual(await selected(), [root]);
  await assertFocus(ctx, WORKSPACE_LIST, "the workspace commit list");
});

test("a 30,000-line diff of wrapping lines: a visible scrollbar, a full wheel step, and one End showing its last line", async (ctx) => {
  const total = 30000;
  // Every line wraps in the diff column at the window's default width.
  const filler = " lorem ipsum dolor sit amet, consectetur adipiscing elit".repeat(4);
  const repo = makeRepo(ctx, { "keep.txt": "k\n" }, { "big.txt": text(Array.from({ length: total }, (_, i) => `row ${i + 1}${filler}`)) });
  await openRepo(ctx, repo);
  await (await ctx.driver.findElement(By.css(`${FILES} [data-path="big.txt"]`))).click();
  await waitFor(() => ctx.page(`return document.querySelector(arguments[0]) !== null;`, `${DIFF} [data-new-line="1"]`), "the first rows");
  const geometry = () =>
    ctx.page(`const v = document.querySelector(arguments[0]);
      return { scrollHeight: v.scrollHeight, clientHeight: v.clientHeight, offsetWidth: v.offsetWidth, clientWidth: v.clientWidth, top: v.scrollTop };`, DIFF);
  // The scrolled content covers every line (once the view has taken its full height), and the
  // view draws a scrollbar of its own width.
  const g = await waitForValue(geometry, (v) => v.scrollHeight >= total * 21, "the scroll height of every line");
  assert.ok(g.offsetWidth - g.clientWidth >= 8, `a scrollbar is drawn (${g.offsetWidth - g.clientWidth} px)`);

  // The wheel, through the window's real input path: a 20,000 px step moves the view by all of it.
  // (This driver's wheel action scrolls relative to where its action sequence began, so one step
  // is what it can tell; the keys below go through the whole diff.)
  const view = await ctx.driver.findElement(By.css(DIFF));
  const rect = await view.getRect();
  await ctx.driver.actions().scroll(Math.round(rect.x + rect.width / 2), Math.round(rect.y + rect.height / 2), 0, 20000).perform();
  await waitFor(async () => (await geometry()).top === 20000, "a 20,000 px wheel step to move the view 20,000 px");
  await waitFor(
    () => ctx.page(`return document.querySelector(arguments[0]) !== null;`, `${DIFF} [data-new-line="${Math.floor(20000 / 21) + 1}"]`),
    "the rows at 20,000 px",
  );
  // The last line, when it is drawn: its text, whether it lies wholly inside the view, and how
  // far the view's bottom is from the end of the scrolled content.
  const lastRow = () =>
    ctx.page(`const v = document.querySelector(arguments[0]);
      const row = v.querySelector(arguments[1]);
      if (!row) return null;
      const r = row.getBoundingClientRect(), box = v.getBoundingClientRect();
      return { text: row.querySelector("[data-line-text]").textContent, height: r.height,
               inView: r.top >= box.top - 1 && r.bottom <= box.top + v.clientHeight + 1,
               gap: v.scrollHeight - v.scrollTop - v.clientHeight };`,
      DIFF, `[data-new-line="${total}"]`);

  // Keys: Home goes back to the first line, one End shows the last one at the bottom of the view.
  await view.click();
  await press(ctx, Key.HOME);
  await waitFor(async () => (await geometry()).top === 0, "the top by Home");
  await press(ctx, Key.END);
  let last = null;
  await waitFor(async () => (last = await lastRow()) !== null && last.inView && last.gap <= 1, "the last line in view by one End")
    .catch((error) => { throw new Error(`${error.message}: ${JSON.stringify(last)}`); });
  assert.equal(last.text, `row ${total}${filler}`);
  assert.ok(last.height >= 2 * 21, `the last line wraps (${last.height} px high)`);
});

test("a long file name is cut in the middle and its row keeps inside the list", async (ctx) => {
  const long = `src/${"nested-folder/".repeat(3)}${"a-really-long-file-name-".repeat(6)}end.txt`;
  const repo = makeRepo(ctx, { "keep.txt": "k\n" }, { [long]: "x\n", "loose.c": "int x;\n" });
  await openRepo(ctx, repo);
  await waitFor(() => ctx.page(`return document.querySelectorAll(arguments[0]).length === 2;`, `${FILES} [role="option"]`), "both rows");
  const fit = await ctx.page(
    `const list = document.querySelector(arguments[0]);
     const row = [...list.querySelectorAll('[role="option"]')].find((r) => r.dataset.path === arguments[1]);
     const text = row.querySelector("[data-path-text]");
     const tail = row.querySelector("[data-path-tail]");
     return { list: list.getBoundingClientRect().right, row: row.getBoundingClientRect().right, rowScroll: row.scrollWidth - row.clientWidth,
              tailRight: tail.getBoundingClientRect().right, title: text.title, tail: tail.textContent };`,
    FILES, long);
  assert.ok(fit.row <= fit.list + 1, `the row ends inside the list (${fit.row} > ${fit.list})`);
  assert.ok(fit.rowScroll <= 0, `nothing overflows the row (${fit.rowScroll} px)`);
  assert.ok(fit.tailRight <= fit.list + 1, "the end of the name is on screen");
  assert.equal(fit.title, long);
  assert.ok(long.endsWith(fit.tail));
  const loose = await ctx.page(`return [...document.querySelectorAll(arguments[0])].find((r) => r.dataset.path === "loose.c").querySelector("[data-path-text]").textContent;`, `${FILES} [role="option"]`);
  assert.equal(loose, "loose.c");
});

test("by keyboard alone: a branch switch blocked by uncommitted changes; the guard has the focus, and Escape or Cancel gives it back to the Branch button", async (ctx) => {
  const repo = makeRepo(ctx, { "a.txt": "base\n" }, {});
  git(repo, "checkout", "-q", "-b", "feature");
  fs.writeFileSync(path.join(repo, "b.txt"), "feature\n");
  git(repo, "add", "-A");
  git(repo, "commit", "-q", "-m", "feature work");
  git(repo, "checkout", "-q", "main");
  fs.writeFileSync(path.join(repo, "a.txt"), "changed, not committed\n");
  await openRepo(ctx, repo);
  const BRANCH = 'section[data-pane="workspace"] [role="combobox"][aria-label="Branch"]';
  const GUARD = "[data-dirty-workspace-guard]";
  const guardShown = (shown) => ctx.page(`return (document.querySelector(arguments[0]) !== null) === arguments[1] && document.querySelector('[role="menu"]') === null;`, GUARD, shown);

  await tabTo(ctx, BRANCH, "the Branch button");
  for (const close of ["Escape", "Cancel"]) {
    // The branch button, its search, the feature entry, Enter.
    await press(ctx, Key.ENTER);
    await waitFor(() => focusIs(ctx, 'input[placeholder="Search branches..."]'), "the focus in the branch search");
    await press(ctx, "feature");
    await press(ctx, Key.ARROW_DOWN);
    await waitFor(() => focusIs(ctx, '[role="menuitem"][data-branch="refs/heads/feature"]'), "the feature entry under the keys");
    await press(ctx, Key.ENTER);
    // The guard is up and the menu gone (it hands the focus back a moment after it closes).
    await waitFor(() => guardShown(true), "the guard, the branch menu closed");
    await waitForEqual(() => ctx.page(`return document.querySelector(arguments[0] + " h3")?.textContent;`, GUARD),
      "Branch Switch Blocked by Uncommitted Changes", "the guard's heading");
    await assertFocus(ctx, `${GUARD} button`, "the guard's Cancel", "Cancel");
    // Its buttons are the next Tab stops.
    await press(ctx, Key.TAB);
    await assertFocus(ctx, `${GUARD} button`, "the guard's Stash Changes", "Stash Changes");
    await chord(ctx, Key.SHIFT, Key.TAB);
    await assertFocus(ctx, `${GUARD} button`, "the guard's Cancel", "Cancel");
    await press(ctx, close === "Escape" ? Key.ESCAPE : Key.ENTER);
    await waitFor(() => guardShown(false), "the guard to close");
    await assertFocus(ctx, BRANCH, "the Branch button");
  }
  assert.equal(git(repo, "rev-parse", "--abbrev-ref", "HEAD").trim(), "main");
  assert.equal(fs.readFileSync(path.join(repo, "a.txt"), "utf8"), "changed, not committed\n");
});

test("by keyboard alone: the palette chosen in the application menu has the focus, and Escape gives it back to the menu's button", async (ctx) => {
  const repo = makeRepo(ctx, { "a.txt": "base\n" }, {});
  await openRepo(ctx, repo);
  const MENU_BUTTON = 'header button[aria-label="Application Menu"]';
  const SEARCH = 'aside[aria-label="Command Palette"] input';
  await tabTo(ctx, MENU_BUTTON, "the Application Menu button", { max: 20 });
  await press(ctx, Key.ENTER);
  await waitFor(() => ctx.page(`return document.activeElement?.closest('[role="menu"]') != null;`), "the focus in the application menu");
  if (!(await focusIs(ctx, '[role="menuitem"]', "Command Palette..."))) await press(ctx, Key.ARROW_DOWN);
  await waitFor(() => focusIs(ctx, '[role="menuitem"]', "Command Palette..."), "the Command Palette entry under the keys");
  await press(ctx, Key.ENTER);
  // The palette is open and the menu gone (it hands the focus back a moment after it closes).
  await waitFor(() => ctx.page(`return document.querySelector(arguments[0]) !== null && document.querySelector('[role="menu"]') === null;`, SEARCH),
    "the palette, the menu closed");
  await assertFocus(ctx, SEARCH, "the palette's search field");
  await press(ctx, Key.ESCAPE);
  await waitFor(() => ctx.page(`return document.querySelector(arguments[0]) === null;`, SEARCH), "the palette to close");
  await assertFocus(ctx, MENU_BUTTON, "the Application Menu button");
});

// The page keeps 1,000 commits in its cache. After a rewrite the list reads the new history ahead
// of the row it stands on (up to 2,000 rows while it stays at the end of what is shown), and the
// old commit, still selected and still in the history through the topics forked from it, was
// pushed out of the cache by that reading: its row was not drawn, nothing asked for it again, and
// the pane stayed at "1 commit selected". A history whose rewritten part is read to more than
// 1,000 rows past the commit shows it (about 1,900 rows here; 1,650 did not).
test("a reword deep in a long history of merged topics: the staging pane shows the selected commit's changes, without a key", async (ctx) => {
  const repo = initRepo(ctx);
  // 1,200 commits on the first-parent line, a topic of two merged at every third: about 2,000.
  const line = 1200;
  const depth = 300;
  const release = line - depth;
  const { lineIds } = writeTopicHistory(repo, { line, label: (i) => (i === release ? "Release 2.55" : `line ${i}`) });
  const target = lineIds[release];
  const index = git(repo, "rev-list", "HEAD").trim().split("\n").indexOf(target);
  await openRepo(ctx, repo);
  const PANE = "[data-context]";
  const paneState = () => ctx.page(`const p = document.querySelector(arguments[0]);
    return p ? p.dataset.context + ": " + (p.querySelector("h2")?.textContent ?? "") : "none";`, PANE);
  const SHOWS_TARGET = `historical: Changes in ${target.slice(0, 7)}`;

  // The commit's row, some 500 rows down: the list is scrolled to it (its rows are read as the
  // view nears their end), then it is pressed.
  await ctx.page(`const row = () => document.querySelector(arguments[0] + ' [data-commit-id="' + arguments[1] + '"]');
    const scroller = document.querySelector(arguments[0] + " [data-virtual-list]");
    const end = performance.now() + ${PAGE_HANG_GUARD_MS};
    while (!row() && performance.now() < end) {
      scroller.scrollTop = arguments[2] * 54 - scroller.clientHeight / 2;
      await new Promise((r) => requestAnimationFrame(r));
    }
    return null;`, WORKSPACE_LIST, target, index);
  await ctx.driver.findElement(By.css(`${WORKSPACE_LIST} [data-commit-id="${target}"]`)).click();
  await waitFor(async () => (await paneState()) === SHOWS_TARGET, "the commit's changes");

  // F2, a new title, Reword.
  await press(ctx, Key.F2);
  await waitFor(() => focusIs(ctx, 'input[aria-label="Original commit title"]'), "the focus in the reword title");
  await chord(ctx, Key.CONTROL, "a");
  await press(ctx, "Release 2.55, reworded");
  await tabTo(ctx, ENABLED_BUTTON, "the Reword button", { label: "Reword", max: 20 });
  await press(ctx, Key.ENTER);
  await waitFor(() => git(repo, "log", "-1", "--format=%s", `HEAD~${depth - 1}`).trim() === "Release 2.55, reworded", "the reword");
  // Topics forked from the old commit and above it are merged further up: it is still in the history.
  assert.equal(git(repo, "merge-base", "--is-ancestor", target, "HEAD"), "");
  const rows = Number(git(repo, "rev-list", "--count", "HEAD").trim());

  // The list reads on past the old commit to the end of the new history (all of it is shown).
  await waitFor(() => ctx.page(`const s = document.querySelector(arguments[0] + " [data-virtual-list]");
    return !!s && s.firstElementChild.offsetHeight === arguments[1] * 54;`, WORKSPACE_LIST, rows), `the ${rows} rows of the new history`);
  let seen = null;
  await waitFor(async () => (seen = await paneState()) === SHOWS_TARGET, "the selected commit's changes after the reword")
    .catch((error) => { throw new Error(`${error.message}: the pane shows "${seen}"`); });
});

// From a new application folder with no repository: the empty state's button, the hub's Add, the
// path typed into Open from Disk and submitted (Enter in the field, as a form takes it, or the
// Open Repository button), then Escape. The opener went with the empty state; the focus goes to
// the history of the repository now shown, never to a window button (one Enter on Close quits).
for (const submit of ["Enter in the path field", "the Open Repository button"]) {
  test(`by keyboard alone from an empty application folder: Add, Open from Disk by ${submit}; Escape leaves the focus on the history`, async (ctx) => {
    const repo = makeRepo(ctx, { "a.txt": "base\n" }, {});
    const HUB = 'aside[aria-label="Repository Hub"]';
    const ADD = 'aside[aria-label="Add Repository"]';
    const PATH_FIELD = `${ADD} input[placeholder="/home/user/projects/my-repo"]`;
    await ctx.waitInPage(`return document.querySelector('header[aria-label="Title bar"]') !== null;`, { what: "the title bar" });
    await tabTo(ctx, "main button", "Open or Clone Repository", { label: "Open or Clone Repository", max: 40 });
    await press(ctx, Key.ENTER);
    await waitFor(() => focusIs(ctx, `${HUB} input`), "the focus in the hub");
    await tabTo(ctx, `${HUB} button`, "the hub's Add", { label: "Add", max: 20 });
    await press(ctx, Key.ENTER);
    await waitFor(() => ctx.page(`return document.querySelector(arguments[0]) !== null;`, PATH_FIELD), "the Open from Disk path field");
    await tabTo(ctx, PATH_FIELD, "the Repository Path field", { max: 20 });
    await press(ctx, repo);
    if (submit === "Enter in the path field") {
      await press(ctx, Key.ENTER);
    } else {
      await tabTo(ctx, `${ADD} button`, "Open Repository", { label: "Open Repository", max: 20 });
      await press(ctx, Key.ENTER);
    }
    await ctx.waitForRepository(repo);
    await waitFor(() => ctx.page(`return document.querySelector(arguments[0] + " [data-commit-id]") !== null;`, WORKSPACE_LIST),
      "the history's rows");
    // The add view goes back to the hub's list once the open's reply is in, which on a crowded
    // machine may come after the repository is shown; an Escape in the path field before that
    // would be the field's.
    await waitFor(() => ctx.page(`return document.querySelector(arguments[0]) === null && document.querySelector(arguments[1]) !== null;`, ADD, HUB),
      "the hub's list back in place of the add view");
    await press(ctx, Key.ESCAPE);
    await waitFor(() => ctx.page(`return document.querySelector("aside") === null;`), "the hub to close");
    // The focus keeper places the focus a task after it was lost: wait for it to land anywhere.
    await waitFor(() => ctx.page(`return document.activeElement !== null && document.activeElement !== document.body;`),
      "the focus to be placed");
    // The history list, even when the focus waited on the pane's Branch selector while the list
    // loaded (a place the focus was put for want of a better one is no panel's opener).
    await assertFocus(ctx, WORKSPACE_LIST, "the workspace history list");
  });
}
