// Line staging, commits, split and reword, and conflict resolution in the real window, with git
// as the oracle. Elements are found by role, accessible name and the page's data attributes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { By, until } from "selenium-webdriver";
import { GIT_ENV, HANG_GUARD_MS, test, waitFor, waitForEqual } from "../lib/harness.mjs";

const q = (text) => (text.includes('"') ? `'${text}'` : `"${text}"`);
const byButton = (name) => By.xpath(`//button[@aria-label=${q(name)} or normalize-space(.)=${q(name)}]`);
const FILES = '[role="listbox"][aria-label="Changed files"]';
const DIFF = '[role="document"][aria-label="Diff"]';
const byFileRow = (p) => By.css(`${FILES} [data-path=${JSON.stringify(p)}]`);
const byFileBox = (p) => By.css(`${FILES} [role="checkbox"][aria-label=${JSON.stringify(`Stage ${p}`)}]`);
const byGutter = (kind, attr, n) => By.css(`${DIFF} [data-line-kind="${kind}"][${attr}="${n}"] [role="checkbox"]`);

function git(cwd, ...args) {
  return execFileSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, ...GIT_ENV }, maxBuffer: 64 << 20 });
}

/** A repository under the test's folder: `build(write, commit)` lays out its history. */
function makeRepo(ctx, build) {
  const repo = path.join(ctx.root, "repo");
  fs.mkdirSync(repo, { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  // The application commits with the repository's identity.
  git(repo, "config", "user.name", "E2E Tester");
  git(repo, "config", "user.email", "e2e@example.com");
  const write = (rel, text) => {
    fs.mkdirSync(path.dirname(path.join(repo, rel)), { recursive: true });
    fs.writeFileSync(path.join(repo, rel), text);
  };
  const commit = (message, files = {}) => {
    for (const [rel, text] of Object.entries(files)) write(rel, text);
    git(repo, "add", "-A");
    git(repo, "commit", "-q", "--allow-empty", "-m", message);
    return git(repo, "rev-parse", "HEAD").trim();
  };
  const made = build({ write, commit, git: (...a) => git(repo, ...a) });
  return { repo, ...made };
}

async function openRepo(ctx, repo) {
  await ctx.driver.wait(until.elementLocated(By.css('header[aria-label="Title bar"]')), HANG_GUARD_MS);
  const answer = await ctx.requireCommand("open_repository", { path: repo });
  assert.ok(answer.ok, `open_repository failed: ${JSON.stringify(answer.error)}`);
}

async function find(ctx, locator, what) {
  await waitFor(async () => (await ctx.driver.findElements(locator)).length > 0, what);
  return ctx.driver.findElement(locator);
}

/** Clicks what `locator` finds, finding it again when a re-render replaced it in between, and
 * trying again while a toast still lies over it. */
async function click(ctx, locator, what) {
  await waitFor(async () => {
    try {
      await (await ctx.driver.findElement(locator)).click();
      return true;
    } catch (e) {
      const retry = ["StaleElementReferenceError", "NoSuchElementError", "ElementClickInterceptedError"];
      if (e && retry.includes(e.name)) return false;
      throw e;
    }
  }, what);
}

const attr = async (ctx, locator, name) => {
  const found = await ctx.driver.findElements(locator);
  return found.length ? found[0].getAttribute(name) : null;
};

async function setInput(ctx, label, text) {
  const input = await find(ctx, By.css(`input[aria-label=${JSON.stringify(label)}]`), `the input ${label}`);
  // React reads input events; select-all + type replaces the value.
  await ctx.page(
    `const el = document.querySelector('input[aria-label=' + JSON.stringify(arguments[0]) + ']');
     const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
     set.call(el, arguments[1]); el.dispatchEvent(new Event("input", { bubbles: true })); return null;`,
    label,
    text,
  );
  return input;
}

const toasts = (ctx) => ctx.page(`return [...document.querySelectorAll('[role="alert"],[role="status"]')].map((t) => t.textContent);`);

const LINES = Array.from({ length: 10 }, (_, i) => `line ${i + 1}`);
const text = (lines) => lines.join("\n") + "\n";

test("select single lines in the gutter and commit exactly those lines", async (ctx) => {
  const { repo } = makeRepo(ctx, ({ commit, write }) => {
    commit("base", { "notes.txt": text(LINES) });
    // Line 3 changed, two lines added after line 5, line 8 removed.
    write("notes.txt", text(["line 1", "line 2", "LINE 3 changed", "line 4", "line 5", "new a", "new b", "line 6", "line 7", "line 9", "line 10"]));
  });
  const edited = fs.readFileSync(path.join(repo, "notes.txt"));
  await openRepo(ctx, repo);
  await (await find(ctx, byFileRow("notes.txt"), "notes.txt in the list")).click();

  await (await find(ctx, byGutter("added", "data-new-line", 6), "the added line 6")).click();
  await (await find(ctx, byGutter("removed", "data-old-line", 8), "the removed line 8")).click();
  await waitForEqual(async () => [
    await attr(ctx, byGutter("added", "data-new-line", 6), "aria-checked"),
    await attr(ctx, byGutter("added", "data-new-line", 7), "aria-checked"),
    await attr(ctx, byGutter("removed", "data-old-line", 8), "aria-checked"),
    await attr(ctx, byFileBox("notes.txt"), "aria-checked"),
  ], ["true", "false", "true", "mixed"], "lines 6 and 8 chosen, line 7 not, the file partly staged");

  await setInput(ctx, "Commit title", "Two chosen lines");
  await (await find(ctx, byButton("Commit"), "the Commit button")).click();
  await waitFor(async () => git(repo, "rev-list", "--count", "HEAD").trim() === "2", "the commit");

  assert.equal(git(repo, "log", "-1", "--format=%s").trim(), "Two chosen lines");
  const committed = execFileSync("git", ["show", "HEAD:notes.txt"], { cwd: repo });
  assert.deepEqual(committed, Buffer.from(text(["line 1", "line 2", "line 3", "line 4", "line 5", "new a", "line 6", "line 7", "line 9", "line 10"])));
  // The working tree keeps every change, committed or not.
  assert.deepEqual(fs.readFileSync(path.join(repo, "notes.txt")), edited);
  // Only the commit's success empties the box.
  await waitFor(async () => (await attr(ctx, By.css('input[aria-label="Commit title"]'), "value")) === "", "the commit box to empty");
});

test("editing a file after choosing lines resets its line choices", async (ctx) => {
  const { repo } = makeRepo(ctx, ({ commit, write }) => {
    commit("base", { "notes.txt": text(LINES) });
    write("notes.txt", text([...LINES, "added 11", "added 12"]));
  });
  await openRepo(ctx, repo);
  await (await find(ctx, byFileRow("notes.txt"), "notes.txt in the list")).click();
  await (await find(ctx, byGutter("added", "data-new-line", 11), "the added line 11")).click();
  await waitFor(async () => (await attr(ctx, byFileBox("notes.txt"), "aria-checked")) === "mixed", "the partial state");

  fs.appendFileSync(path.join(repo, "notes.txt"), "added 13\n");
  await waitFor(
    async () => (await toasts(ctx)).some((t) => t.includes("The line selection in notes.txt was reset")),
    "the reset notice",
  );
  await waitForEqual(() => attr(ctx, byFileBox("notes.txt"), "aria-checked"), "false", "the file's box cleared");
  // The new diff is shown and nothing in it is chosen.
  await find(ctx, byGutter("added", "data-new-line", 13), "the new line 13");
  await waitForEqual(() => attr(ctx, byGutter("added", "data-new-line", 11), "aria-checked"), "false", "line 11 no longer chosen");
});

async function openRowMenu(ctx, commitId, entry) {
  const row = await find(ctx, By.css(`[data-commit-id="${commitId}"]`), `the commit ${commitId.slice(0, 7)}`);
  await ctx.driver.actions().contextClick(row).perform();
  await (await find(ctx, By.xpath(`//*[@role="menuitem" and starts-with(normalize-space(.), ${q(entry)})]`), entry)).click();
}

test("split a commit by file, then reword one half; the final tree never changes", async (ctx) => {
  const { repo, target } = makeRepo(ctx, ({ commit }) => {
    commit("base", { "a.txt": "a\n", "b.txt": "b\n", "c.txt": "c\n" });
    const target = commit("Two files", { "a.txt": "a2\n", "b.txt": "b2\n" });
    commit("Later", { "c.txt": "c2\n" });
    return { target };
  });
  const tree = git(repo, "rev-parse", "HEAD^{tree}").trim();
  await openRepo(ctx, repo);

  await openRowMenu(ctx, target, "Split/Reword Commit");
  await find(ctx, By.xpath(`//h2[normalize-space(.)=${q(`Split Commit ${target.slice(0, 7)}`)}]`), "the split mode");
  await (await find(ctx, byFileBox("a.txt"), "a.txt's box")).click();
  await setInput(ctx, "New commit title", "Only a");
  await click(ctx, byButton("Split"), "the Split button");
  await waitFor(async () => git(repo, "rev-list", "--count", "HEAD").trim() === "4", "the split");
  const subjects = () => git(repo, "log", "--topo-order", "--format=%s").trim().split("\n");
  // The chosen file's commit sits above what remains of the original.
  assert.deepEqual(subjects(), ["Later", "Only a", "Two files", "base"]);
  assert.equal(git(repo, "diff", "--name-only", "HEAD~2", "HEAD~1").trim(), "a.txt");
  assert.equal(git(repo, "diff", "--name-only", "HEAD~3", "HEAD~2").trim(), "b.txt");
  assert.equal(git(repo, "rev-parse", "HEAD^{tree}").trim(), tree);

  const onlyA = git(repo, "rev-parse", "HEAD~1").trim();
  await openRowMenu(ctx, onlyA, "Split/Reword Commit");
  await waitFor(async () => (await attr(ctx, By.css('input[aria-label="Original commit title"]'), "value")) === "Only a", "the reword preset");
  await setInput(ctx, "Original commit title", "Only file a");
  await click(ctx, byButton("Reword"), "the Reword button");
  await waitFor(async () => git(repo, "log", "--format=%s").includes("Only file a"), "the reword");
  assert.deepEqual(subjects(), ["Later", "Only file a", "Two files", "base"]);
  assert.equal(git(repo, "rev-parse", "HEAD^{tree}").trim(), tree);
});

/** main and target both change f.txt; topic's change is cherry-picked onto target (not HEAD's branch). */
function conflictRepo(ctx) {
  return makeRepo(ctx, ({ commit, git: g }) => {
    commit("base", { "f.txt": "base\n", "keep.txt": "k\n" });
    g("checkout", "-q", "-b", "topic");
    const pick = commit("Topic change", { "f.txt": "topic\n" });
    g("checkout", "-q", "main");
    commit("Main change", { "f.txt": "main\n" });
    g("branch", "target");
    return { pick };
  });
}

async function startConflict(ctx, repo, pick) {
  await openRepo(ctx, repo);
  const answer = await ctx.invoke("cherry_pick_commits", { args: { commit_ids: [pick], target_branch_ref: "refs/heads/target" } });
  assert.ok(answer.ok, JSON.stringify(answer.error));
  await (await find(ctx, By.css("[data-conflict-row]"), "the conflict row")).click();
  await find(ctx, byFileRow("f.txt"), "the conflicted file");
}

/** Opens the file's resolution menu and picks `entry`; a menu that closed before its entry was
 * picked (its panel replaced by the next state's) is opened again. */
async function chooseStrategy(ctx, file, entry) {
  const button = By.css(`button[aria-label^=${JSON.stringify(`Resolution of ${file}:`)}]`);
  const item = By.xpath(`//*[@role="menuitemradio" and normalize-space(.)=${q(entry)}]`);
  const retry = ["StaleElementReferenceError", "NoSuchElementError", "ElementClickInterceptedError", "ElementNotInteractableError"];
  await waitFor(async () => {
    try {
      const items = await ctx.driver.findElements(item);
      if (items.length > 0) {
        await items[0].click();
        return true;
      }
      if ((await ctx.driver.findElements(By.css('[role="menu"]'))).length === 0) await (await ctx.driver.findElement(button)).click();
      return false;
    } catch (e) {
      if (e && retry.includes(e.name)) return false;
      throw e;
    }
  }, entry);
}

test("a cherry-pick conflict resolved in memory by strategy leaves the working tree alone", async (ctx) => {
  const { repo, pick } = conflictRepo(ctx);
  await startConflict(ctx, repo, pick);
  await chooseStrategy(ctx, "f.txt", "Accept changes from incoming commit");
  await (await find(ctx, byButton("Continue"), "Continue")).click();
  await waitFor(async () => git(repo, "log", "-1", "--format=%s", "target").trim() === "Topic change", "the picked commit on target");
  assert.equal(git(repo, "show", "target:f.txt"), "topic\n");
  assert.equal(git(repo, "rev-parse", "target~1").trim(), git(repo, "rev-parse", "main").trim());
  assert.equal(fs.readFileSync(path.join(repo, "f.txt"), "utf8"), "main\n");
  assert.equal(git(repo, "status", "--porcelain").trim(), "");
});

test("a cherry-pick conflict checked out to disk, merged by hand and continued", async (ctx) => {
  const { repo, pick } = conflictRepo(ctx);
  await startConflict(ctx, repo, pick);
  await (await find(ctx, byButton("Checkout to Disk"), "Checkout to Disk")).click();
  // The checkout replaces the file; between its removal and its new content there is none.
  const onDisk = () => {
    try {
      return fs.readFileSync(path.join(repo, "f.txt"), "utf8");
    } catch {
      return "";
    }
  };
  await waitFor(async () => onDisk().includes("<<<<<<<"), "the conflict markers on disk");
  // The markers are on disk before the paused state reaches the page: until then the rows are
  // the in-memory conflict's, and their panel (with a menu opened in it) gives way to the disk's.
  await waitFor(async () => (await ctx.page(`return document.body.textContent.includes("Resolving conflicts on disk");`)), "the conflict paused on disk");
  await find(ctx, byFileRow("f.txt"), "the conflicted file in the working directory");
  fs.writeFileSync(path.join(repo, "f.txt"), "merged\n");
  await chooseStrategy(ctx, "f.txt", "Resolve Manually");
  await waitFor(async () => (await ctx.page(`return document.body.textContent.includes("All conflicts resolved");`)), "the file to count as resolved");
  await setInput(ctx, "Commit title", "Topic change, merged");
  await (await find(ctx, byButton("Continue"), "Continue")).click();
  await waitFor(async () => git(repo, "log", "-1", "--format=%s", "target").trim() === "Topic change, merged", "the resolved commit on target");
  assert.equal(git(repo, "show", "target:f.txt"), "merged\n");
  assert.equal(git(repo, "rev-parse", "target~1").trim(), git(repo, "rev-parse", "main").trim());
});

test("a 50,000-line diff shows the whole file and scrolls to its end", async (ctx) => {
  const big = Array.from({ length: 50000 }, (_, i) => `row ${i + 1}`);
  const { repo } = makeRepo(ctx, ({ commit, write }) => {
    commit("base", { "keep.txt": "k\n" });
    write("big.txt", text(big));
  });
  await openRepo(ctx, repo);
  await (await find(ctx, byFileRow("big.txt"), "big.txt in the list")).click();
  await find(ctx, By.css(`${DIFF} [data-line-kind="added"][data-new-line="1"]`), "the first rows");
  const total = Number(await attr(ctx, By.css(DIFF), "data-total-lines"));
  assert.ok(total >= 50000, `the scroll range covers every line at once (${total})`);
  // Scroll to the end; the last rows come from the full payload, not the 10,000-line preview.
  await waitFor(async () => {
    await ctx.page(`const v = document.querySelector(${JSON.stringify(DIFF)}); v.scrollTop = v.scrollHeight; return null;`);
    return (await ctx.driver.findElements(By.css(`${DIFF} [data-new-line="50000"]`))).length > 0;
  }, "the last line");
  const last = await ctx.page(`return document.querySelector('${DIFF} [data-new-line="50000"] [data-line-text]').textContent;`);
  assert.equal(last, "row 50000");
});

test("aborting an in-memory conflict keeps uncommitted work in the working tree", async (ctx) => {
  const { repo, pick } = conflictRepo(ctx);
  fs.writeFileSync(path.join(repo, "keep.txt"), "work in progress\n");
  await startConflict(ctx, repo, pick);
  await (await find(ctx, byButton("Abort"), "Abort")).click();
  await waitFor(async () => (await ctx.driver.findElements(By.css("[data-conflict-row]"))).length === 0, "the conflict to end");
  assert.equal(fs.readFileSync(path.join(repo, "keep.txt"), "utf8"), "work in progress\n");
  assert.equal(git(repo, "rev-parse", "target").trim(), git(repo, "rev-parse", "main").trim());
});
