// The commit panes in the real window: reorder and cherry-pick by dragging with WebDriver pointer
// actions, the dirty-workspace guard, and the branch selector. Git itself checks every outcome.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By, Key, Origin, until } from "selenium-webdriver";
import { HANG_GUARD_MS, test, waitFor, waitForEqual } from "../lib/harness.mjs";

const row = (paneName, id) => By.css(`section[data-pane="${paneName}"] [data-commit-id="${id}"]`);
const list = (paneName) => By.css(`section[data-pane="${paneName}"] [data-cherry-pick-zone]`);
const subjects = (repo, ref = "HEAD") => repo.git("log", "--format=%s", ref).trim().split("\n");

/** Presses on `from` (offset from its centre), waits past the drag delay, moves onto `to` and releases. */
async function dragTo(driver, from, to, { dy = 0 } = {}) {
  const actions = driver.actions({ async: true });
  await actions
    .move({ origin: from })
    .press()
    .pause(200)
    .move({ origin: Origin.POINTER, x: 0, y: 8, duration: 50 })
    .move({ origin: to, y: dy, duration: 150 })
    .move({ origin: to, y: dy + 1, duration: 50 })
    .pause(100)
    .release()
    .perform();
}

async function rowElement(driver, paneName, id) {
  return driver.wait(until.elementLocated(row(paneName, id)), HANG_GUARD_MS);
}

// The application commits with the repository's configured identity (the test's HOME has none).
function withIdentity(repo) {
  repo.git("config", "user.name", "E2E Tester");
  repo.git("config", "user.email", "e2e@example.com");
}

// base <- one <- two <- three on main.
function threeCommits(repo) {
  withIdentity(repo);
  repo.commit("base", { "base.txt": "base\n" });
  repo.commit("one", { "one.txt": "1\n" });
  repo.commit("two", { "two.txt": "2\n" });
  repo.commit("three", { "three.txt": "3\n" });
}

const idOf = (repo, rev) => repo.git("rev-parse", rev).trim();

/** Waits for the test's repository to be open, or skips where the window cannot open one yet. */
async function repositoryOpen(ctx) {
  if (typeof ctx.waitForRepository !== "function" || !ctx.repo) ctx.skip("the harness cannot start the window on a repository yet");
  await ctx.waitForRepository();
}

test("dragging a commit onto the upper quarter of another reorders it after that commit", async (ctx) => {
  const { driver, repo } = ctx;
  await repositoryOpen(ctx);
  const tree = idOf(repo, "HEAD^{tree}");
  const one = await rowElement(driver, "workspace", idOf(repo, "HEAD~2"));
  const three = await rowElement(driver, "workspace", idOf(repo, "HEAD"));
  const { height } = await three.getRect();
  await dragTo(driver, one, three, { dy: -Math.floor(height / 2) + 4 });
  await waitFor(() => subjects(repo).join(",") === "one,three,two,base", "git log to show the new order");
  assert.equal(idOf(repo, "HEAD^{tree}"), tree, "the tip's tree is unchanged");
  assert.equal(repo.git("status", "--porcelain"), "");
  // The pane follows: the new tip is listed first.
  await rowElement(driver, "workspace", idOf(repo, "HEAD"));
}, { repository: threeCommits });

test("dragging commits from the reference pane onto the workspace list cherry-picks them", async (ctx) => {
  const { driver, repo } = ctx;
  await repositoryOpen(ctx);
  await driver.wait(until.elementLocated(By.css('section[data-pane="reference"][data-branch="refs/heads/feature"]')), HANG_GUARD_MS);
  const f2 = await rowElement(driver, "reference", idOf(repo, "feature"));
  const f1 = await rowElement(driver, "reference", idOf(repo, "feature~1"));
  await f2.click();
  // WebKit's WebDriver leaves modifier keys off pointer events: the Shift press is sent in the page.
  await ctx.page(
    `const r = arguments[0].getBoundingClientRect();
     for (const type of ["mousedown", "mouseup"])
       arguments[0].dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, shiftKey: true, clientX: r.x + 40, clientY: r.y + 20 }));
     return null;`,
    f1,
  );
  await waitFor(async () => (await f1.getAttribute("aria-selected")) === "true" && (await f2.getAttribute("aria-selected")) === "true", "both feature commits to be selected");
  await dragTo(driver, f1, await driver.findElement(list("workspace")));
  await waitFor(() => subjects(repo, "main").length === 4, "two commits to land on main");
  assert.deepEqual(subjects(repo, "main").slice(2), ["main work", "base"]);
  assert.deepEqual(new Set(subjects(repo, "main").slice(0, 2)), new Set(["f1", "f2"]));
  assert.equal(repo.git("show", "main:f2.txt"), "f2\n");
  assert.equal(repo.git("rev-parse", "--abbrev-ref", "HEAD").trim(), "main");
}, {
  repository: (repo) => {
    withIdentity(repo);
    repo.commit("base", { "base.txt": "base\n" });
    repo.git("branch", "feature");
    repo.commit("main work", { "main.txt": "m\n" });
    repo.git("checkout", "-q", "feature");
    repo.commit("f1", { "f1.txt": "f1\n" });
    repo.commit("f2", { "f2.txt": "f2\n" });
    repo.git("checkout", "-q", "main");
  },
});

test("with uncommitted changes a reorder waits in the guard; Discard & Continue discards, then reorders", async (ctx) => {
  const { driver, repo } = ctx;
  await repositoryOpen(ctx);
  const one = await rowElement(driver, "workspace", idOf(repo, "HEAD~2"));
  const three = await rowElement(driver, "workspace", idOf(repo, "HEAD"));
  await driver.wait(until.elementLocated(By.xpath('//button[normalize-space(.)="1 file uncommitted"]')), HANG_GUARD_MS);
  const { height } = await three.getRect();
  await dragTo(driver, one, three, { dy: -Math.floor(height / 2) + 4 });
  const heading = await driver.wait(until.elementLocated(By.xpath('//h3[normalize-space(.)="Reorder Blocked by Uncommitted Changes"]')), HANG_GUARD_MS);
  assert.ok(await heading.isDisplayed());
  // Opened by a drop, the guard has the focus too (on Cancel).
  await waitFor(() => ctx.page(`const el = document.activeElement;
    return !!el && !!el.closest("[data-dirty-workspace-guard]") && el.textContent.trim() === "Cancel";`), "the focus on the guard's Cancel");
  assert.deepEqual(subjects(repo), ["three", "two", "one", "base"], "nothing reordered while the guard is open");
  await driver.findElement(By.xpath('//button[normalize-space(.)="Discard & Continue"]')).click();
  await waitFor(() => subjects(repo).join(",") === "one,three,two,base", "the reorder after the discard");
  assert.equal(repo.git("status", "--porcelain"), "");
  assert.equal(repo.git("show", "HEAD:two.txt"), "2\n");
}, {
  repository: (repo) => {
    threeCommits(repo);
    repo.write("two.txt", "changed\n");
  },
});

test("the branch selector creates, switches to and deletes a branch", async (ctx) => {
  const { driver, repo } = ctx;
  await repositoryOpen(ctx);
  const branchButton = () => driver.findElement(By.css('section[data-pane="workspace"] [role="combobox"][aria-label="Branch"]'));
  const openPicker = async () => {
    await (await branchButton()).click();
    return driver.wait(until.elementLocated(By.css('input[placeholder="Search branches..."]')), HANG_GUARD_MS);
  };
  const head = () => repo.git("rev-parse", "--abbrev-ref", "HEAD").trim();

  const search = await openPicker();
  await search.sendKeys("topic");
  await ctx.clickSettled(By.xpath(`//*[@role="menuitem" and normalize-space(.)="Create branch 'topic' from 'main'"]`));
  await waitFor(() => head() === "topic", "HEAD to move to the new branch");
  const headerText = () =>
    ctx.page(`return document.querySelector('section[data-pane="workspace"] [role="combobox"][aria-label="Branch"]')?.textContent ?? "";`);
  await waitFor(async () => (await headerText()) === "topic", "the header to name topic");

  await openPicker();
  await ctx.clickSettled(By.css('[role="menuitem"][data-branch="refs/heads/main"]'));
  await waitFor(() => head() === "main", "HEAD to switch back to main");
  await driver.wait(until.elementLocated(By.css('section[data-pane="workspace"][data-branch="refs/heads/main"]')), HANG_GUARD_MS);

  await openPicker();
  const topic = await driver.findElement(By.css('[role="menuitem"][data-branch="refs/heads/topic"]'));
  // A right press from WebDriver brings no contextmenu event in this web view: send it in the page.
  await ctx.page(
    `const r = arguments[0].getBoundingClientRect();
     arguments[0].dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2, buttons: 2, clientX: r.x + 10, clientY: r.y + 5 }));
     return null;`,
    topic,
  );
  // The row menu opens over the picker's row while both still zoom in: clicked once it stands.
  await ctx.clickSettled(By.xpath(`//*[@role="menuitem" and normalize-space(.)="Delete branch 'topic'"]`));
  const dialog = await driver.wait(until.elementLocated(By.css('[role="alertdialog"]')), HANG_GUARD_MS);
  assert.match(await dialog.getText(), new RegExp(`'topic' at ${idOf(repo, "topic").slice(0, 7)}`));
  await ctx.clickSettled(By.xpath('//*[@role="alertdialog"]//button[normalize-space(.)="Delete"]'));
  await waitFor(() => repo.git("branch", "--list", "topic").trim() === "", "the branch to be deleted");
  assert.equal(head(), "main");
}, {
  repository: (repo) => {
    repo.commit("base", { "base.txt": "base\n" });
  },
});

// The workspace list scrolled far down its history; a switch to another branch in the picker
// brings that branch's tip into view at the top of the list.
test("after a branch switch the workspace list shows the new branch's tip", async (ctx) => {
  const { driver, repo } = ctx;
  await repositoryOpen(ctx);
  const tip = idOf(repo, "other");
  await rowElement(driver, "workspace", idOf(repo, "main"));
  await ctx.page(`const list = document.querySelector('section[data-pane="workspace"] [data-virtual-list]');
    list.scrollTop = 54 * 150; list.dispatchEvent(new Event("scroll")); return null;`);
  await waitFor(async () => (await driver.findElements(row("workspace", idOf(repo, "main")))).length === 0, "the list scrolled away from main's tip");
  await (await driver.findElement(By.css('section[data-pane="workspace"] [role="combobox"][aria-label="Branch"]'))).click();
  await ctx.clickSettled(By.css('[role="menuitem"][data-branch="refs/heads/other"]'));
  await waitFor(() => repo.git("rev-parse", "--abbrev-ref", "HEAD").trim() === "other", "HEAD to move to other");
  await ctx.waitInPage(`const list = document.querySelector('section[data-pane="workspace"] [data-virtual-list]');
    const r = list && list.querySelector('[data-commit-id="' + arguments[0] + '"]');
    if (!r) return false;
    const a = r.getBoundingClientRect(), box = list.getBoundingClientRect();
    return list.scrollTop === 0 && a.top >= box.top - 1 && a.bottom <= box.bottom + 1;`, { what: "the new tip in view at the top of the list" }, tip);
}, {
  repository: (repo) => {
    for (let i = 1; i <= 200; i++) repo.commit(`c${i}`, { "a.txt": `${i}\n` });
    repo.git("branch", "other", "HEAD~100");
    repo.git("checkout", "-q", "other");
    repo.commit("other work", { "b.txt": "b\n" });
    repo.git("checkout", "-q", "main");
  },
});

/** Waits until `get` answers something truthy, and answers that. */
async function valueOf(get, what) {
  let value;
  await waitFor(async () => (value = await get()), what);
  return value;
}

/** The ids `git rev-list` prints before it stops at a commit that cannot be read. */
function revListUntilBroken(repo) {
  try {
    repo.git("rev-list", "HEAD");
  } catch (e) {
    return String(e.stdout).trim().split("\n").filter(Boolean);
  }
  throw new Error("git read the whole history");
}

test("a history with a commit object missing is not shown as complete: both panes say more commits could not be loaded", async (ctx) => {
  const { driver, repo } = ctx;
  await repositoryOpen(ctx);
  const listed = revListUntilBroken(repo);
  assert.ok(listed.length > 0 && listed.length < 30, `git lists ${listed.length} commits before the break`);
  for (const pane of ["workspace", "reference"]) {
    // Read in the page in one step: the failure is drawn again as the pane's state settles, and a
    // handle to the first one drawn would be stale by the time its text is asked.
    const failure = await valueOf(() => ctx.page(`const alert = document.querySelector(arguments[0]);
      if (!alert) return null;
      return { text: alert.textContent, retry: [...alert.querySelectorAll("button")].some((b) => b.textContent.trim() === "Retry") };`,
    `section[data-pane="${pane}"] [role="alert"]`), `the ${pane} pane's failure`);
    assert.match(failure.text, /More commits could not be loaded/);
    assert.ok(failure.retry, `the ${pane} pane's failure offers Retry`);
    // The rows may be drawn a frame after the failure.
    await waitForEqual(() => ctx.page(
      `return [...document.querySelectorAll('section[data-pane="${pane}"] [data-commit-id]')].map((r) => r.getAttribute("data-commit-id"));`,
    ), listed, `the ${pane} pane to show what git lists before the break`);
  }
  // Retry, by keyboard: it asks again and fails again at the same place, the focus staying on it
  // while it asks and after (it is disabled while it asks, never gone).
  const RETRY = 'section[data-pane="workspace"] [role="alert"] button';
  const focusOnRetry = () => ctx.page(`const el = document.activeElement;
    return !!el && el.matches(arguments[0]) && el.textContent.trim() === "Retry";`, RETRY);
  // Whether a Retry ran: its button was disabled or went away since the watch began.
  const watchRetry = () => ctx.page(`window.__retried = false;
    const first = document.querySelector(arguments[0]);
    const seen = () => { const b = document.querySelector(arguments[0]);
      if (!first.isConnected || !b || b.getAttribute("aria-disabled") === "true" || b.disabled) window.__retried = true; };
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, attributes: true });
    return null;`, RETRY);
  const retryEnded = () => ctx.page(`const b = document.querySelector(arguments[0]);
    return window.__retried && !!b && !b.disabled && b.getAttribute("aria-disabled") !== "true";`, RETRY);
  await ctx.page(`document.querySelector(arguments[0]).focus(); return null;`, RETRY);
  assert.ok(await focusOnRetry(), "Retry has the focus");
  await watchRetry();
  await driver.actions().sendKeys(Key.ENTER).perform();
  await waitFor(retryEnded, "the failure again after Retry");
  const at = await ctx.page(`const el = document.activeElement; return el ? el.outerHTML.slice(0, 160) : "nothing";`);
  assert.ok(await focusOnRetry(), `the focus is still on Retry, not on ${at}`);

  // The object is back: Retry loads the rest, and the focus goes from the vanished Retry to the
  // list it loaded, not to the page.
  fs.copyFileSync(path.join(repo.path, "..", "lost-object"), lostObjectPath(repo));
  await driver.actions().sendKeys(Key.ENTER).perform();
  await waitFor(async () => (await driver.findElements(By.css('section[data-pane="workspace"] [role="alert"]'))).length === 0,
    "the rest of the history after Retry");
  await waitFor(() => ctx.page(`return document.activeElement === document.querySelector('section[data-pane="workspace"] [role="listbox"]');`),
    "the focus on the workspace commit list");
}, {
  repository: (repo) => {
    for (let i = 1; i <= 30; i++) repo.commit(`c${i}`, { "a.txt": `${i}\n` });
    const lost = lostObjectPath(repo);
    fs.copyFileSync(lost, path.join(repo.path, "..", "lost-object"));
    fs.rmSync(lost);
  },
});

/** Where the object of the commit the missing-object test removes is stored. */
function lostObjectPath(repo) {
  const lost = repo.git("rev-parse", "HEAD~12").trim();
  return path.join(repo.path, ".git", "objects", lost.slice(0, 2), lost.slice(2));
}

test("a renamed file's diff in a past commit reads its old path: an exact rename changes no line, as git diff -M counts it", async (ctx) => {
  const { driver, repo } = ctx;
  await repositoryOpen(ctx);
  const rename = idOf(repo, "HEAD");
  await (await rowElement(driver, "workspace", rename)).click();
  const fileRow = By.css('[role="listbox"][aria-label="Changed files"] [data-path="docs/Breaking.adoc"]');
  await waitFor(async () => (await driver.findElements(fileRow)).length > 0, "the renamed file in the commit's file list");
  await driver.findElement(fileRow).click();
  const counts = await valueOf(
    () => ctx.page(`const p = document.querySelector('[data-presentation="live"][data-path="docs/Breaking.adoc"]');
      const add = p && p.querySelector(".text-green-400"), del = p && p.querySelector(".text-red-400");
      return add && del ? add.textContent + " " + del.textContent : null;`),
    "the diff header's counts");
  const [added, deleted] = repo.git("diff", "-M", "--numstat", `${rename}~1`, rename).trim().split("\t");
  assert.equal(counts, `+${added} -${deleted}`);
  assert.equal(counts, "+0 -0");
}, {
  repository: (repo) => {
    repo.commit("base", { "docs/Breaking.txt": Array.from({ length: 174 }, (_, i) => `line ${i + 1}`).join("\n") + "\n" });
    repo.git("mv", "docs/Breaking.txt", "docs/Breaking.adoc");
    repo.commit("rename");
  },
});
