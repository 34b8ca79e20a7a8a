// The page by keyboard alone, and the long-content layouts (a 30,000-line diff, a long file name),
// in the real window with git as the oracle.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { GIT_ENV, test, waitFor } from "../lib/harness.mjs";

const FILES = '[role="listbox"][aria-label="Changed files"]';
const DIFF = '[role="document"][aria-label="Diff"]';

function git(cwd, ...args) {
  return execFileSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, ...GIT_ENV }, maxBuffer: 64 << 20 });
}

function makeRepo(ctx, files, edits) {
  const repo = path.join(ctx.root, "repo");
  fs.mkdirSync(repo, { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  git(repo, "config", "user.name", "E2E Tester");
  git(repo, "config", "user.email", "e2e@example.com");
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

test("by keyboard alone: the palette opens with the focus in it, then two lines are committed", async (ctx) => {
  const repo = makeRepo(ctx, { "notes.txt": text(LINES) }, {
    "notes.txt": text(["line 1", "line 2", "LINE 3 changed", "line 4", "line 5", "new a", "new b", "line 6", "line 7", "line 9", "line 10"]),
  });
  const edited = fs.readFileSync(path.join(repo, "notes.txt"));
  await openRepo(ctx, repo);

  // Ctrl+P: the palette opens and takes the focus; arrows and Enter choose "Toggle Settings".
  await chord(ctx, Key.CONTROL, "p");
  await waitFor(() => focusIs(ctx, 'aside[aria-label="Command Palette"] input'), "the focus in the palette's search field");
  await press(ctx, "settings");
  await press(ctx, Key.ARROW_DOWN);
  assert.ok(await focusIs(ctx, 'aside[aria-label="Command Palette"] [role="listitem"]'), "the first entry has the focus");
  await press(ctx, Key.ENTER);
  await waitFor(() => ctx.page(`return document.querySelector('aside[aria-label="Options"]') !== null;`), "the Options panel");
  // Escape closes it, and the focus can go on through the page.
  await press(ctx, Key.ESCAPE);
  await waitFor(() => ctx.page(`return document.querySelector('aside[aria-label="Options"]') === null;`), "the Options panel to close");

  // The file row: Tab reaches it, Enter shows its diff.
  await tabTo(ctx, `${FILES} [role="option"][data-path="notes.txt"]`, "the notes.txt row");
  await press(ctx, Key.ENTER);
  const gutter = (kind, attr, n) => `${DIFF} [data-line-kind="${kind}"][${attr}="${n}"] [role="checkbox"]`;
  await waitFor(() => ctx.page(`return document.querySelector(arguments[0]) !== null;`, gutter("added", "data-new-line", 6)), "the diff of notes.txt");
  // The added line 6 and the removed line 8, each toggled with Space on its focused gutter.
  await tabTo(ctx, gutter("added", "data-new-line", 6), "the gutter of added line 6");
  await press(ctx, Key.SPACE);
  await tabTo(ctx, gutter("removed", "data-old-line", 8), "the gutter of removed line 8");
  await press(ctx, Key.SPACE);
  const checked = (sel) => ctx.page(`const el = document.querySelector(arguments[0]); return el && el.getAttribute("aria-checked");`, sel);
  await waitFor(async () => (await checked(gutter("removed", "data-old-line", 8))) === "true", "line 8 chosen");
  assert.equal(await checked(gutter("added", "data-new-line", 6)), "true");
  assert.equal(await checked(gutter("added", "data-new-line", 7)), "false");

  // The commit box (before the diff in the page) and its button.
  await tabTo(ctx, 'input[aria-label="Commit title"]', "the commit title", { back: true });
  await press(ctx, "Two lines by keyboard");
  await tabTo(ctx, "button:not([disabled])", "the Commit button", { label: "Commit", max: 30 });
  await press(ctx, Key.ENTER);
  await waitFor(async () => git(repo, "rev-list", "--count", "HEAD").trim() === "2", "the commit");

  assert.equal(git(repo, "log", "-1", "--format=%s").trim(), "Two lines by keyboard");
  assert.deepEqual(
    execFileSync("git", ["show", "HEAD:notes.txt"], { cwd: repo }),
    Buffer.from(text(["line 1", "line 2", "line 3", "line 4", "line 5", "new a", "line 6", "line 7", "line 9", "line 10"])),
  );
  assert.deepEqual(fs.readFileSync(path.join(repo, "notes.txt")), edited);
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
  await tabTo(ctx, "button:not([disabled])", "the Reword button", { label: "Reword", max: 20 });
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
  assert.ok(await focusIs(ctx, BRANCH), "the focus is still on the Branch button after the switch");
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
  const g = await geometry();
  // The scrolled content covers every line, and the view draws a scrollbar of its own width.
  assert.ok(g.scrollHeight >= total * 21, `scroll height ${g.scrollHeight}`);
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
