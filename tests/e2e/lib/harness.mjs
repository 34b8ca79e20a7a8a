// A small end-to-end harness: each test gets a fresh application folder (APPDATA), its own
// WebKitWebDriver and a session that starts git-stravel with --automation.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

export const APP_IDENTIFIER = "io.gitstravel.app";

const tests = [];
export function test(name, fn, { timeoutMs = 60000 } = {}) {
  tests.push({ name, fn, timeoutMs });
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

async function waitForPort(port, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1");
      socket.once("connect", () => { socket.destroy(); resolve(true); });
      socket.once("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`WebKitWebDriver did not listen on port ${port}`);
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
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
  async waitInPage(body, { timeoutMs = 15000, what = "the page" } = {}, ...args) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.page(body, ...args);
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  git(cwd, ...args) {
    return execFileSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, GIT_AUTHOR_DATE: "2024-01-01T00:00:00Z", GIT_COMMITTER_DATE: "2024-01-01T00:00:00Z" } });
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
    const port = await freePort();
    const log = fs.openSync(path.join(root, "driver.log"), "w");
    const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], {
      env: { ...process.env, APPDATA: appData, XDG_STATE_HOME: path.join(root, "state"), HOME: root },
      stdio: ["ignore", log, log],
    });
    let driver;
    const started = Date.now();
    try {
      await waitForPort(port, 10000);
      const caps = new Capabilities({
        "webkitgtk:browserOptions": { binary, args: ["--automation"] },
      });
      driver = await withTimeout(
        (async () => {
          const d = WebDriver.createSession(new Executor(new HttpClient(`http://127.0.0.1:${port}`)), caps);
          await d.getSession();
          return d;
        })(), 30000, "starting the session");
      const ctx = new TestContext(root, driver);
      await withTimeout(t.fn(ctx), t.timeoutMs, t.name);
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
          const png = await withTimeout(driver.takeScreenshot(), 5000, "screenshot");
          const file = path.join(artifacts, `${t.name.replace(/[^a-z0-9]+/gi, "-")}.png`);
          fs.writeFileSync(file, png, "base64");
          console.log(`     screenshot: ${file}`);
        } catch { /* the window may be gone */ }
      }
      try {
        console.log(fs.readFileSync(path.join(root, "driver.log"), "utf8").split("\n").slice(-40).map((l) => `     | ${l}`).join("\n"));
      } catch { /* no log */ }
    } finally {
      if (driver) {
        try { await withTimeout(driver.quit(), 10000, "ending the session"); } catch { /* already gone */ }
      }
      driverProcess.kill("SIGTERM");
      await new Promise((r) => { if (driverProcess.exitCode !== null) r(); else driverProcess.once("exit", r); });
      fs.closeSync(log);
      fs.rmSync(root, { recursive: true, force: true });
    }
  }
  console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ""}`);
  return failed === 0 && passed > 0;
}

// Polls `check` (an async predicate run in the test) until it holds.
export async function waitFor(check, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
