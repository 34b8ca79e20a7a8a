// A small end-to-end harness: each test gets a fresh application folder (APPDATA), its own
// WebKitWebDriver and a session that starts git-stravel with --automation.
//
// Starting the window on a repository
// -----------------------------------
// Give a test the `repository` option: before the application starts, the harness builds a
// repository with the git command line in <temp>/repo (branch main, a fixed identity and fixed
// dates) and writes the application folder's workspace.json naming it as the last opened one,
// so the application opens it at start-up exactly as it would for a user:
//
//   import { test } from "../lib/harness.mjs";
//   test("the history shows two commits", async (ctx) => {
//     await ctx.waitForRepository();            // the page shows the repository, state Ready
//     ctx.repo.path;                             // the repository's folder
//     ctx.repo.git("log", "--oneline");          // git in that folder (same identity and dates)
//     ...
//   }, {
//     repository: (repo) => {                    // builds the repository before the start
//       repo.commit("first", { "a.txt": "one\n" });
//       repo.commit("second", { "a.txt": "two\n", "dir/b.txt": "b\n" });
//       repo.git("branch", "feature");
//     },
//   });
//
// `repo.write(relativePath, text)` writes a file without committing it (a working-tree change).
// The `prepare` option runs any other set-up before the start: `prepare: (setup) => value`
// receives { root, appData, appFolder, makeRepository(name, build), writeWorkspace(entries) }
// and its result is `ctx.prepared`. `ctx.logText()` is the application's log file so far; a
// test that looks for a line in it waits for the line (`ctx.waitForLog(pattern)`), since the
// application writes it when it gets there, not when the test looks.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { isDeepStrictEqual } from "node:util";
import { Capabilities, WebDriver, until } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

export const APP_IDENTIFIER = "io.gitstravel.app";

// Tests wait for events (an element shown, a file written, a port open), never for a time: they
// run on crowded machines too. A bound on a wait only stops a hang, far above what the slowest
// machine takes, and says what was awaited; a whole test is bounded by a longer one still. Both
// stay short enough that one stuck test costs the run minutes, not the better part of an hour.
export const HANG_GUARD_MS = 2 * 60 * 1000;
const TEST_HANG_GUARD_MS = 5 * 60 * 1000;
// What a test's set-up that runs a tool of its own (a large history written) may take.
export const SETUP_HANG_GUARD_MS = TEST_HANG_GUARD_MS;
// A loop inside one page script (ctx.page) ends before WebDriver's limit on the script does.
export const PAGE_HANG_GUARD_MS = HANG_GUARD_MS / 2;
// What a screenshot taken only to show a failure may cost: it is no part of the test.
const FAILURE_SCREENSHOT_MS = 60 * 1000;

const tests = [];
// `window: false` runs the test without the application (the test's own servers and tools).
export function test(name, fn, { repository, prepare, window = true } = {}) {
  tests.push({ name, fn, repository, prepare, window });
}

// The identity and dates of every commit a test makes with git.
export const GIT_ENV = {
  GIT_AUTHOR_NAME: "E2E Tester",
  GIT_AUTHOR_EMAIL: "e2e@example.com",
  GIT_COMMITTER_NAME: "E2E Tester",
  GIT_COMMITTER_EMAIL: "e2e@example.com",
  GIT_AUTHOR_DATE: "2024-01-01T00:00:00Z",
  GIT_COMMITTER_DATE: "2024-01-01T00:00:00Z",
  GIT_CONFIG_NOSYSTEM: "1",
};

function runGit(cwd, args) {
  return execFileSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, ...GIT_ENV } });
}

// A repository built with git in `dir` (created), on branch main.
export class RepoBuilder {
  constructor(dir) {
    this.path = dir;
    fs.mkdirSync(dir, { recursive: true });
    this.git("init", "-q", "-b", "main");
  }
  git(...args) {
    return runGit(this.path, args);
  }
  write(relativePath, text) {
    const file = path.join(this.path, relativePath);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
  }
  // Writes `files` ({relative path: text}, may be empty) and commits everything; returns the id.
  commit(message, files = {}) {
    for (const [rel, text] of Object.entries(files)) this.write(rel, text);
    this.git("add", "-A");
    this.git("commit", "-q", "--allow-empty", "-m", message);
    return this.git("rev-parse", "HEAD").trim();
  }
}

// workspace.json in `appFolder` naming `entries` (paths, or {path, last_opened}); a path given
// alone counts as opened now, later entries winning ties, so the last one listed opens at start.
export function writeWorkspace(appFolder, entries) {
  const now = Math.floor(Date.now() / 1000);
  const repositories = entries.map((e) => (typeof e === "string" ? { path: e, last_opened: now } : e));
  fs.mkdirSync(appFolder, { recursive: true });
  fs.writeFileSync(path.join(appFolder, "workspace.json"), JSON.stringify({ panel_sizes: {}, repositories }, null, 2));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, failed) {
  const end = Date.now() + HANG_GUARD_MS;
  while (Date.now() < end) {
    if (failed()) throw new Error(`WebKitWebDriver could not start: ${failed().message}`);
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1");
      socket.once("connect", () => { socket.destroy(); resolve(true); });
      socket.once("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`waited ${HANG_GUARD_MS / 60000} minutes for WebKitWebDriver to listen on port ${port}`);
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// WebKit answers a screenshot with the next frame it paints, and a window where nothing changes
// paints none: while the picture is asked for, a 1 px mark in a corner changes every few
// milliseconds, so a frame always comes.
const REPAINT_ON = `if (!window.__e2eRepaint) {
    const mark = document.createElement("div");
    mark.setAttribute("aria-hidden", "true");
    mark.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647;opacity:0.02";
    document.documentElement.appendChild(mark);
    let flip = false;
    const timer = setInterval(() => { flip = !flip; mark.style.background = flip ? "#000" : "#fff"; }, 10);
    window.__e2eRepaint = () => { clearInterval(timer); mark.remove(); delete window.__e2eRepaint; };
  }`;
const REPAINT_OFF = "if (window.__e2eRepaint) window.__e2eRepaint();";

/** The window's picture as base64 PNG; throws when none arrives within `guardMs`. */
export async function takeScreenshot(driver, guardMs = HANG_GUARD_MS) {
  // A page too stuck to run the script still gets its screenshot asked for.
  try { await withTimeout(driver.executeScript(REPAINT_ON), guardMs, "starting repaints"); } catch { /* ask anyway */ }
  try {
    return await withTimeout(driver.takeScreenshot(), guardMs, "screenshot");
  } finally {
    try { await withTimeout(driver.executeScript(REPAINT_OFF), guardMs, "ending repaints"); } catch { /* the window may be gone */ }
  }
}

// Thrown by ctx.skip: the test cannot run against this build yet (the reason says why).
class SkipTest extends Error {}

// The context a test receives.
class TestContext {
  constructor(root, driver) {
    this.root = root;
    this.appData = path.join(root, "appdata");
    this.appFolder = path.join(this.appData, APP_IDENTIFIER);
    this.driver = driver;
  }
  // Runs `body` (the text of an async function body) in the page; `args` are its arguments.
  async page(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
      (async function () { ${body} }).apply(null, args)
        .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: error instanceof Error ? String(error) : error }));`;
    const result = await this.driver.executeAsyncScript(script, ...args);
    if (!result.ok) throw new Error(`page script failed: ${JSON.stringify(result.error)}`);
    return result.value;
  }
  // Calls a host command through the page runtime; resolves to {ok, value} or {ok: false, error}.
  async invoke(cmd, args = {}) {
    return this.page(
      `try { return { ok: true, value: await window.__STRAVEL_IPC__.invoke(arguments[0], arguments[1]) }; }
       catch (error) { return { ok: false, error }; }`, cmd, args);
  }
  /** The window's picture (base64 PNG), as a failing test leaves it. */
  screenshot() {
    return takeScreenshot(this.driver);
  }
  // Ends the test as skipped.
  skip(reason) {
    throw new SkipTest(reason);
  }
  // Skips the test when the back end answers `cmd` with its "not implemented yet" refusal.
  async requireCommand(cmd, args = {}) {
    const answer = await this.invoke(cmd, args);
    const text = answer.ok ? "" : JSON.stringify(answer.error);
    if (text.includes("is not implemented yet")) this.skip(`the back end does not implement ${cmd} yet`);
    return answer;
  }
  // Polls `body` (a page script) until it returns a truthy value; that value is the result.
  async waitInPage(body, { what = "the page" } = {}, ...args) {
    const end = Date.now() + HANG_GUARD_MS;
    for (;;) {
      const value = await this.page(body, ...args);
      if (value) return value;
      if (Date.now() > end) throw new Error(`waited ${HANG_GUARD_MS / 60000} minutes for ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  // Clicks what `locator` finds once it stands still: every animation of its own, of an element
  // around it (a menu zooming in, a panel sliding in) or inside it has ended, so the click lands
  // where the element is drawn. Looked up again when a re-render replaced it under the click.
  // `context: true` clicks with the right button.
  async clickSettled(locator, { context = false } = {}) {
    const end = Date.now() + HANG_GUARD_MS;
    for (;;) {
      try {
        const element = await this.driver.wait(until.elementLocated(locator), Math.max(100, end - Date.now()));
        await this.driver.wait(until.elementIsVisible(element), Math.max(100, end - Date.now()));
        await this.page(`const el = arguments[0];
          const moving = () => document.getAnimations().filter((a) => {
            const target = a.effect && a.effect.target;
            return a.playState === "running" && target && (target.contains(el) || el.contains(target))
              && a.effect.getComputedTiming().endTime !== Infinity;
          });
          for (let left = moving(); left.length > 0; left = moving()) await Promise.all(left.map((a) => a.finished.catch(() => null)));
          return null;`, element);
        if (context) await this.driver.actions().contextClick(element).perform();
        else await element.click();
        return;
      } catch (error) {
        // Replaced by a re-render between the look-up and the click: looked up again, and waited
        // for until it is shown.
        const retry = error.name === "StaleElementReferenceError" || error.name === "ElementNotInteractableError";
        if (!retry || Date.now() > end) throw error;
      }
    }
  }
  git(cwd, ...args) {
    return execFileSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, GIT_AUTHOR_DATE: "2024-01-01T00:00:00Z", GIT_COMMITTER_DATE: "2024-01-01T00:00:00Z" } });
  }
  // The application's log file(s) so far.
  logText() {
    const found = [];
    const walk = (dir) => {
      if (!fs.existsSync(dir)) return;
      for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name);
        if (e.isDirectory()) walk(p);
        else if (e.name.endsWith(".log")) found.push(fs.readFileSync(p, "utf8"));
      }
    };
    walk(path.join(this.root, "state"));
    return found.join("\n");
  }
  // Waits until the log matches `pattern` (a RegExp); answers the log text then.
  async waitForLog(pattern, what = `a log line matching ${pattern}`) {
    return waitForValue(() => this.logText(), (text) => pattern.test(text), what, { show: () => "" });
  }
  // Waits until the page's keyboard shortcuts listen (the page marks its document element): a
  // shortcut pressed before that would be lost, however long the test then waited.
  async waitForShortcuts() {
    await this.waitInPage(`return document.documentElement.getAttribute("data-shortcuts") === "listening";`,
      { what: "the page's shortcuts to listen" });
  }
  // Waits until the page shows `repoPath` (default: the test's repository) open and Ready.
  async waitForRepository(repoPath = this.repo && this.repo.path) {
    const name = path.basename(repoPath);
    await this.waitInPage(
      `const status = document.querySelector('[role="status"][aria-label="Status bar"]');
       if (!status || !status.textContent.includes("Ready")) return false;
       return [...document.querySelectorAll("header button")].some((b) => b.textContent.includes(arguments[0]));`,
      { what: `the repository ${name} to open` }, name);
  }
}

export async function runAll({ binary, artifacts, filter }) {
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  fs.mkdirSync(artifacts, { recursive: true });
  for (const t of tests) {
    if (filter && !t.name.includes(filter)) continue;
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "stravel-e2e-"));
    const appData = path.join(root, "appdata");
    fs.mkdirSync(appData);
    let prepared;
    let repo;
    try {
      if (t.repository) {
        repo = new RepoBuilder(path.join(root, "repo"));
        await t.repository(repo);
        writeWorkspace(path.join(appData, APP_IDENTIFIER), [repo.path]);
      }
      if (t.prepare) {
        prepared = await t.prepare({
          root, appData, appFolder: path.join(appData, APP_IDENTIFIER),
          makeRepository: async (name, build) => { const r = new RepoBuilder(path.join(root, name)); if (build) await build(r); return r; },
          writeWorkspace: (entries) => writeWorkspace(path.join(appData, APP_IDENTIFIER), entries),
        });
      }
    } catch (error) {
      failed += 1;
      console.log(`FAIL ${t.name}: set-up failed: ${error && error.stack ? error.stack : error}`);
      fs.rmSync(root, { recursive: true, force: true });
      continue;
    }
    const log = fs.openSync(path.join(root, "driver.log"), "w");
    let driverProcess = null;
    let driverFailed = null;
    let driver;
    const started = Date.now();
    try {
      if (!t.window) {
        await withTimeout(t.fn(new TestContext(root, null)), TEST_HANG_GUARD_MS, t.name);
        passed += 1;
        console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
        continue;
      }
      const port = await freePort();
      driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], {
        env: { ...process.env, APPDATA: appData, XDG_STATE_HOME: path.join(root, "state"), HOME: root },
        stdio: ["ignore", log, log],
      });
      driverProcess.on("error", (error) => (driverFailed = error));
      await waitForPort(port, () => driverFailed);
      const caps = new Capabilities({
        "webkitgtk:browserOptions": { binary, args: ["--automation"] },
      });
      driver = await withTimeout(
        (async () => {
          const d = WebDriver.createSession(new Executor(new HttpClient(`http://127.0.0.1:${port}`)), caps);
          await d.getSession();
          // A page script (ctx.page) may run as long as any other wait; WebDriver's own default
          // would end it after 30 s.
          await d.manage().setTimeouts({ script: HANG_GUARD_MS });
          return d;
        })(), HANG_GUARD_MS, "starting the session");
      const ctx = new TestContext(root, driver);
      ctx.repo = repo;
      ctx.prepared = prepared;
      await withTimeout(t.fn(ctx), TEST_HANG_GUARD_MS, t.name);
      passed += 1;
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (error) {
      if (error instanceof SkipTest) {
        skipped += 1;
        console.log(`skip ${t.name}: ${error.message}`);
        continue;
      }
      failed += 1;
      console.log(`FAIL ${t.name}: ${error && error.stack ? error.stack : error}`);
      if (driver) {
        try {
          const png = await takeScreenshot(driver, FAILURE_SCREENSHOT_MS);
          const file = path.join(artifacts, `${t.name.replace(/[^a-z0-9]+/gi, "-")}.png`);
          fs.writeFileSync(file, png, "base64");
          console.log(`     screenshot: ${file}`);
        } catch (error) {
          console.log(`     no screenshot: ${error && error.message ? error.message : error}`);
        }
      }
      try {
        console.log(fs.readFileSync(path.join(root, "driver.log"), "utf8").split("\n").slice(-40).map((l) => `     | ${l}`).join("\n"));
      } catch { /* no log */ }
    } finally {
      if (driver) {
        try { await withTimeout(driver.quit(), 10000, "ending the session"); } catch { /* already gone */ }
      }
      if (driverProcess && !driverFailed) {
        driverProcess.kill("SIGTERM");
        await new Promise((r) => { if (driverProcess.exitCode !== null) r(); else driverProcess.once("exit", r); });
      }
      fs.closeSync(log);
      // The application may still be ending (it writes its caches and log as it closes) after
      // the driver is gone; removing its folder waits for that, and a leftover is no failure.
      try {
        fs.rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
      } catch (error) {
        console.log(`     (could not remove ${root}: ${error.message})`);
      }
    }
  }
  console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ""}`);
  return failed === 0 && passed > 0;
}

// One look of a poll. The page is drawn again while a test waits on it: an element the driver
// found can be gone before it is read (WebKitWebDriver even says so from inside findElements),
// and that is no answer yet, only a reason to look again.
const STALE = Symbol("stale");
async function pollOnce(get) {
  try {
    return await get();
  } catch (error) {
    if (error?.name === "StaleElementReferenceError") return STALE;
    throw error;
  }
}

// Polls `get` (sync or async) until `accept(value)` holds and answers that value; a hang names
// what was awaited and the last value seen (`show` turns it into text).
export async function waitForValue(get, accept, what, { show = (v) => JSON.stringify(v) } = {}) {
  const end = Date.now() + HANG_GUARD_MS;
  let last;
  for (;;) {
    const seen = await pollOnce(get);
    if (seen !== STALE) {
      last = seen;
      if (accept(last)) return last;
    }
    if (Date.now() > end) throw new Error(`waited ${HANG_GUARD_MS / 60000} minutes for ${what}; last seen: ${show(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits until `get` answers a value deep-equal to `expected`: for state the application reaches
// on its own time (the page after an event, a file it saves).
export async function waitForEqual(get, expected, what) {
  return waitForValue(get, (v) => isDeepStrictEqual(v, expected), `${what} (${JSON.stringify(expected)})`);
}

// `text` as a RegExp source that matches it literally (a path in a log line).
export const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Polls `check` (an async predicate run in the test) until it holds.
export async function waitFor(check, what) {
  const end = Date.now() + HANG_GUARD_MS;
  for (;;) {
    const held = await pollOnce(check);
    if (held !== STALE && held) return;
    if (Date.now() > end) throw new Error(`waited ${HANG_GUARD_MS / 60000} minutes for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
