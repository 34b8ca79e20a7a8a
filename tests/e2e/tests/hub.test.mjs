// The repository hub, the command palette, the sync button and the sign-in, driven in the real
// window by role and accessible name.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By, Key, until } from "selenium-webdriver";
import { HANG_GUARD_MS, test, waitFor, waitForEqual } from "../lib/harness.mjs";
import { gitHttpServer, logServerError, loopbackServer } from "../lib/servers.mjs";

const q = (text) => (text.includes('"') ? `'${text}'` : `"${text}"`);

const byButton = (name) => By.xpath(`//button[@aria-label=${q(name)} or normalize-space(.)=${q(name)}]`);
const byPanel = (title) => By.css(`aside[aria-label=${JSON.stringify(title)}]`);
const byMenuItem = (label) => By.xpath(`//*[@role="menuitem" and starts-with(normalize-space(.), ${q(label)})]`);
const byLabelledInput = (label) => By.xpath(`//label[normalize-space(.)=${q(label)}]/following::input[1]`);
const byRowNamed = (panel, name) =>
  By.xpath(`//aside[@aria-label=${q(panel)}]//*[@role="listitem"][.//span[normalize-space(.)=${q(name)}]]`);

const statusText = (ctx) =>
  ctx.page(`const s = document.querySelector('[role="status"][aria-label="Status bar"]'); return s ? s.textContent : "";`);
const selectorText = (ctx) =>
  ctx.page(`const b = [...document.querySelectorAll('header button')].find((b) => b.querySelector('svg.lucide-folder-git-2'));
    return b ? b.textContent.trim() : "";`);
const toastTexts = (ctx) =>
  ctx.page(`return [...document.querySelectorAll('[role="alert"],[role="status"]')].map((t) => t.textContent);`);

function makeRepo(ctx, name) {
  const repo = path.join(ctx.root, name);
  fs.mkdirSync(repo, { recursive: true });
  ctx.git(repo, "init", "-q", "-b", "main");
  ctx.git(repo, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "first");
  return repo;
}

/** How many elements `locator` finds; -1 while a re-render replaces one under the lookup. */
async function countOf(ctx, locator) {
  try {
    return (await ctx.driver.findElements(locator)).length;
  } catch (error) {
    if (error.name === "StaleElementReferenceError") return -1;
    throw error;
  }
}

/** The side panel with this title once it has slid into place (a click during the slide can miss). */
async function settledPanel(ctx, title) {
  const panel = await ctx.driver.wait(until.elementLocated(byPanel(title)), HANG_GUARD_MS);
  await ctx.page(`const el = document.querySelector(arguments[0]);
    if (el) await Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished.catch(() => null)));
    return null;`, `aside[aria-label=${JSON.stringify(title)}]`);
  return panel;
}

async function openHub(ctx) {
  await ctx.page(`[...document.querySelectorAll('header button')].find((b) => b.querySelector('svg.lucide-folder-git-2')).click(); return null;`);
  return settledPanel(ctx, "Repository Hub");
}

/** Opens a repository through the hub's Add Repository view. */
async function openFromDisk(ctx, repo) {
  const { driver } = ctx;
  await openHub(ctx);
  await ctx.clickSettled(By.xpath(`//aside[@aria-label="Repository Hub"]//button[normalize-space(.)="Add"]`));
  const add = await settledPanel(ctx, "Add Repository");
  await add.findElement(byLabelledInput("Repository Path")).sendKeys(repo);
  await add.findElement(byButton("Open Repository")).click();
  await waitFor(async () => (await selectorText(ctx)) === path.basename(repo), `${path.basename(repo)} to open`);
  await waitFor(async () => (await statusText(ctx)).includes("Ready"), "the status bar to read Ready");
}

test("the palette opens with Ctrl+P and runs an entry", async (ctx) => {
  const { driver } = ctx;
  await ctx.waitForShortcuts();
  await driver.actions().keyDown(Key.CONTROL).sendKeys("p").keyUp(Key.CONTROL).perform();
  const palette = await driver.wait(until.elementLocated(byPanel("Command Palette")), HANG_GUARD_MS);
  await palette.findElement(By.css('input[placeholder="Search commands..."]')).sendKeys("settings");
  await palette.findElement(By.xpath(`.//*[@role="listitem"][.//div[normalize-space(.)="Toggle Settings"]]`)).click();
  await driver.wait(until.elementLocated(byPanel("Options")), HANG_GUARD_MS);
  assert.equal((await driver.findElements(byPanel("Command Palette"))).length, 0);
  // Escape closes the side panel.
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await waitFor(async () => (await driver.findElements(byPanel("Options"))).length === 0, "the options to close");
});

test("open repositories from the hub, switch with a click and remove one from the list", async (ctx) => {
  await ctx.requireCommand("load_settings");
  const { driver } = ctx;
  const alpha = makeRepo(ctx, "alpha");
  const beta = makeRepo(ctx, "beta");
  await openFromDisk(ctx, alpha);
  await openFromDisk(ctx, beta);

  // Both are listed; a click on alpha switches back to it.
  await openHub(ctx);
  await ctx.clickSettled(byRowNamed("Repository Hub", "alpha"));
  await waitFor(async () => (await countOf(ctx, byPanel("Repository Hub"))) === 0, "the hub to close");
  await waitFor(async () => (await selectorText(ctx)) === "alpha", "alpha to open");

  // Remove beta (no longer open) through its context menu.
  await openHub(ctx);
  await ctx.clickSettled(byRowNamed("Repository Hub", "beta"), { context: true });
  await ctx.clickSettled(byMenuItem("Remove from list"));
  await waitFor(async () => (await countOf(ctx, byRowNamed("Repository Hub", "beta"))) === 0, "beta to leave the list");
  await waitFor(async () => (await countOf(ctx, byRowNamed("Repository Hub", "alpha"))) === 1, "alpha to stay listed");
});

const syncLabel = (ctx) =>
  ctx.page(`const b = document.querySelector("[data-sync-button] button"); return b ? b.textContent.trim() : "";`);
const revParse = (ctx, repo, ref) => {
  try {
    return ctx.git(repo, "rev-parse", "--verify", "-q", ref).trim();
  } catch {
    return null;
  }
};

async function syncMenu(ctx, label) {
  await ctx.clickSettled(By.css('[data-sync-button] button[aria-label="More sync actions"]'));
  await ctx.clickSettled(byMenuItem(label));
}

test("sync: push, force push after confirmation, fetch, fast-forward and publish against a bare repository", async (ctx) => {
  const { driver } = ctx;
  const bare = path.join(ctx.root, "origin.git");
  ctx.git(ctx.root, "init", "-q", "--bare", "-b", "main", bare);
  const work = makeRepo(ctx, "work");
  ctx.git(work, "remote", "add", "origin", `file://${bare}`);
  ctx.git(work, "push", "-q", "-u", "origin", "main");
  ctx.git(work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "second");
  await ctx.requireCommand("open_repository", { path: work });
  const label = async (text, what = text) => waitFor(async () => (await syncLabel(ctx)) === text, `the sync button to read ${what}`);

  // Ahead: the main action pushes.
  await label("Push");
  await ctx.clickSettled(By.css("[data-sync-button] button"));
  await waitFor(() => revParse(ctx, bare, "main") === revParse(ctx, work, "HEAD"), "the push to reach the bare repository");
  await label("Up to date");

  // Rewritten locally: diverged; a force push asks first, and Cancel sends nothing.
  ctx.git(work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "--amend", "--allow-empty", "-m", "second, again");
  await label("Pull (Rebase)");
  const before = revParse(ctx, bare, "main");
  await syncMenu(ctx, "Force Push");
  let dialog = await driver.wait(until.elementLocated(By.css('[role="alertdialog"]')), HANG_GUARD_MS);
  assert.match(await dialog.getText(), /force push branch main to origin/);
  await dialog.findElement(byButton("Cancel")).click();
  await driver.wait(until.stalenessOf(dialog), HANG_GUARD_MS);
  assert.equal(revParse(ctx, bare, "main"), before);
  await syncMenu(ctx, "Force Push");
  dialog = await driver.wait(until.elementLocated(By.css('[role="alertdialog"]')), HANG_GUARD_MS);
  await dialog.findElement(byButton("Force Push")).click();
  await waitFor(() => revParse(ctx, bare, "main") === revParse(ctx, work, "HEAD"), "the force push to reach the bare repository");
  await label("Up to date");
  // The cancelled confirmation queued nothing: the processor ran two pushes, the first and the forced one.
  const pushes = (text) => (text.match(/Operation completed successfully: PushToRemote/g) ?? []).length;
  assert.equal(pushes(await ctx.waitForLog(/(Operation completed successfully: PushToRemote[^]*){2}/, "the log of both pushes")), 2);

  // Someone else pushes: fetch shows the branch behind, and the main action fast-forwards.
  const other = path.join(ctx.root, "other");
  ctx.git(ctx.root, "clone", "-q", `file://${bare}`, other);
  ctx.git(other, "-c", "user.name=O", "-c", "user.email=o@example.com", "commit", "-q", "--allow-empty", "-m", "from elsewhere");
  ctx.git(other, "push", "-q", "origin", "main");
  await syncMenu(ctx, "Fetch");
  await label("Pull (Fast-forward)");
  await ctx.clickSettled(By.css("[data-sync-button] button"));
  await waitFor(() => revParse(ctx, work, "HEAD") === revParse(ctx, bare, "main"), "the fast-forward of main");

  // A new branch without an upstream is published with its upstream recorded.
  ctx.git(work, "switch", "-q", "-c", "feature");
  await label("Publish to origin");
  await ctx.clickSettled(By.css("[data-sync-button] button"));
  await waitFor(() => revParse(ctx, bare, "refs/heads/feature") === revParse(ctx, work, "HEAD"), "the branch to be published");
  await label("Up to date");
  assert.equal(ctx.git(work, "config", "branch.feature.remote").trim(), "origin");

  // A remote folder that is gone: the fetch says so in git's words.
  const gone = path.join(ctx.root, "gone");
  ctx.git(work, "remote", "set-url", "origin", gone);
  let said = "";
  try {
    ctx.git(work, "fetch", "origin");
  } catch (e) {
    said = String(e.stderr).split("\n")[0].replace(/^fatal: /, "");
  }
  assert.match(said, /does not appear to be a git repository/);
  await syncMenu(ctx, "Fetch");
  await waitFor(async () => (await toastTexts(ctx)).some((t) => t.includes(said)), `a notice saying: ${said}`);
  assert.ok((await toastTexts(ctx)).every((t) => !t.includes("class=")), JSON.stringify(await toastTexts(ctx)));
});

// A git http-backend that sends the first half of a large answer and then holds the rest
// until the client goes away: a clone from it is still running whenever the test cancels it,
// however busy the machine is. Resolves to {url(name), close()}.
function stallingGitServer(projectRoot, { holdAbove = 64 * 1024 } = {}) {
  return gitHttpServer(projectRoot, {
    answer: (req, res, cgi) => {
      res.writeHead(cgi.status, cgi.headers);
      if (cgi.body.length <= holdAbove) res.end(cgi.body);
      // Held until the client closes the connection (the cancel), never ended by the server.
      else res.write(cgi.body.subarray(0, Math.floor(cgi.body.length / 2)));
    },
  });
}

test("clone from the hub: progress card, cancel, and a finished clone listed", async (ctx) => {
  await ctx.requireCommand("cancel_lifecycle_operation", { operationId: "none" });
  const { driver } = ctx;
  // A bare repository of a few hundred kilobytes that does not compress.
  const seed = makeRepo(ctx, "seed");
  fs.writeFileSync(path.join(seed, "noise.bin"), Buffer.from(Array.from({ length: 400_000 }, () => Math.floor(Math.random() * 256))));
  ctx.git(seed, "add", "noise.bin");
  ctx.git(seed, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "noise");
  const served = path.join(ctx.root, "served");
  fs.mkdirSync(served);
  ctx.git(served, "clone", "-q", "--bare", seed, path.join(served, "big.git"));
  const server = await stallingGitServer(served);
  try {
    const clone = async (url, target) => {
      await openHub(ctx);
      await ctx.clickSettled(By.xpath(`//aside[@aria-label="Repository Hub"]//button[normalize-space(.)="Add"]`));
      const add = await settledPanel(ctx, "Add Repository");
      await ctx.clickSettled(By.xpath(`//aside[@aria-label="Add Repository"]//*[@role="tab" and normalize-space(.)="Clone from URL"]`));
      await add.findElement(byLabelledInput("Repository Path")).sendKeys(target);
      await add.findElement(byLabelledInput("Repository URL")).sendKeys(url);
      await add.findElement(byButton("Clone Repository")).click();
      return driver.wait(until.elementLocated(byPanel("Repository Hub")), HANG_GUARD_MS);
    };

    // A slow clone shows its card with the progress; cancelling it drops the card and the folder.
    const slowTarget = path.join(ctx.root, "slow-copy");
    await clone(server.url("big.git"), slowTarget);
    const card = await driver.wait(until.elementLocated(By.css('[aria-label="Background Operations"] [role="group"][aria-label="slow-copy"]')), HANG_GUARD_MS);
    await waitFor(async () => Number(await card.findElement(By.css('[role="progressbar"]')).getAttribute("aria-valuenow")) > 0,
      "the clone to report progress");
    assert.match(await card.getText(), /\d+%/);
    await card.findElement(byButton("Cancel operation")).click();
    await driver.wait(until.stalenessOf(card), HANG_GUARD_MS);
    await waitFor(() => !fs.existsSync(slowTarget), "the cancelled clone's folder to go");

    // A clone that finishes is listed as a known repository, not opened: its card is drawn at
    // 100% before it goes, and a notice names the repository. The page sets the finished card and
    // the notice in one update; the card is drawn only while the hub is open, so the server holds
    // the clone's pack until the hub shows the running clone's card.
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    const finishing = path.join(ctx.root, "finishing");
    fs.mkdirSync(finishing);
    ctx.git(finishing, "clone", "-q", "--bare", seed, path.join(finishing, "origin.git"));
    const heldPacks = [];
    const holding = await gitHttpServer(finishing, {
      hold: (req, run) => (req.method === "POST" && req.url.endsWith("/git-upload-pack") ? (heldPacks.push(run), true) : false),
    });
    try {
      await driver.executeScript(`
        window.__seen = [];
        new MutationObserver(() => {
          const card = document.querySelector('[aria-label="Background Operations"] [role="group"][aria-label="copy"]');
          if (card) window.__seen.push("card " + card.querySelector('[role="progressbar"]').getAttribute("aria-valuenow") + " " + card.textContent);
          for (const toast of document.querySelectorAll('[role="status"][data-variant="success"]'))
            if (!window.__seen.includes("toast " + toast.textContent)) window.__seen.push("toast " + toast.textContent);
        }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });`);
      await clone(holding.url("origin.git"), path.join(ctx.root, "copy"));
      await driver.wait(until.elementLocated(By.css('[aria-label="Background Operations"] [role="group"][aria-label="copy"]')), HANG_GUARD_MS);
      await settledPanel(ctx, "Repository Hub");
      await waitFor(() => heldPacks.length > 0, "the clone to ask for its pack");
      for (const run of heldPacks.splice(0)) run();
      await driver.wait(until.elementLocated(byRowNamed("Repository Hub", "copy")), HANG_GUARD_MS);
      await waitFor(async () => (await driver.executeScript("return window.__seen")).some((s) => s.includes("Repository cloned: copy")),
        "the notice that names the cloned repository");
    } finally {
      holding.close();
    }
    const seen = await driver.executeScript("return window.__seen");
    const full = seen.findIndex((s) => /^card 100 .*Clone completed/.test(s));
    assert.ok(full >= 0, `the card at 100%: ${JSON.stringify(seen)}`);
    assert.ok(seen.slice(0, full).every((s) => !s.startsWith("toast Repository cloned")), `the 100% card first: ${JSON.stringify(seen)}`);
    // Asked in the page in one step: a card that goes while the driver builds its handles would
    // make findElements fail with a stale element.
    await waitFor(async () => (await driver.executeScript(
      `return document.querySelectorAll('[aria-label="Background Operations"] [role="group"][aria-label="copy"]').length`)) === 0,
      "the finished clone's card to go");
    assert.equal(ctx.git(path.join(ctx.root, "copy"), "rev-parse", "HEAD"), ctx.git(seed, "rev-parse", "HEAD"));
    assert.equal(await selectorText(ctx), "Select Repository");

    // A clone from a folder on this computer, which may end before the hub is drawn again: listed,
    // and named in a notice, whenever its card was seen.
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await clone(`file://${path.join(finishing, "origin.git")}`, path.join(ctx.root, "local-copy"));
    await driver.wait(until.elementLocated(byRowNamed("Repository Hub", "local-copy")), HANG_GUARD_MS);
    await waitFor(async () => (await toastTexts(ctx)).some((t) => t.includes("Repository cloned: local-copy")) ||
      (await driver.executeScript("return window.__seen")).some((s) => s.includes("Repository cloned: local-copy")),
      "the notice that names the repository cloned from a folder");
    assert.equal(ctx.git(path.join(ctx.root, "local-copy"), "rev-parse", "HEAD"), ctx.git(seed, "rev-parse", "HEAD"));
    assert.equal(await selectorText(ctx), "Select Repository");
  } finally {
    server.close();
  }
});

/** The Secret Service for the session bus the application uses: a keyring daemon of the test's own. */
async function startKeyring(ctx) {
  const { spawn, execFileSync } = await import("node:child_process");
  const run = path.join(ctx.root, "keyring-run");
  fs.mkdirSync(run, { mode: 0o700 });
  const env = { ...process.env, HOME: ctx.root, XDG_DATA_HOME: path.join(ctx.root, "keyring-data"), XDG_RUNTIME_DIR: run };
  const daemon = spawn("gnome-keyring-daemon", ["--foreground", "--replace", "--components=secrets", "--unlock"], {
    env,
    stdio: ["pipe", "ignore", "ignore"],
  });
  // A daemon that cannot start, or ends before it reads its password, fails the waits below.
  daemon.on("error", (error) => logServerError("gnome-keyring-daemon", error));
  daemon.stdin.on("error", (error) => logServerError("gnome-keyring-daemon's standard input", error));
  daemon.stdin.end("keyring password");
  const ask = (...args) => {
    try {
      return execFileSync("dbus-send", ["--session", "--print-reply", ...args], { env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    } catch {
      return "";
    }
  };
  // Asked only once the daemon holds the name: a call before that would start another one.
  await waitFor(() => ask("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
    "string:org.freedesktop.secrets").includes("boolean true"), "the keyring daemon");
  await waitFor(() => ask("--dest=org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
    "string:default").includes("/org/freedesktop/secrets/collection/"), "the keyring's default collection");
  return () => daemon.kill("SIGTERM");
}

/**
 * The default browser of the application's session (its HOME is the test's folder): a handler of
 * https addresses that only writes down what it was asked to open. Returns the reader of that list.
 */
function recordBrowser(ctx) {
  const list = path.join(ctx.root, "opened-urls.txt");
  const script = path.join(ctx.root, "record-url.sh");
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${list}'\n`, { mode: 0o755 });
  const apps = path.join(ctx.root, ".local", "share", "applications");
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, "stravel-e2e-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\nMimeType=x-scheme-handler/https;\n`);
  fs.mkdirSync(path.join(ctx.root, ".config"), { recursive: true });
  fs.writeFileSync(path.join(ctx.root, ".config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=stravel-e2e-browser.desktop\n");
  return () => (fs.existsSync(list) ? fs.readFileSync(list, "utf8").split("\n").filter(Boolean) : []);
}

/** A stand-in for GitHub's device flow and /user on loopback; `approve()` lets the next poll succeed. */
async function fakeGitHub() {
  let approved = false;
  const requests = [];
  const { origin, close } = await loopbackServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      requests.push(`${req.method} ${req.url}`);
      const send = (status, value) => res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(value));
      if (req.method === "POST" && req.url === "/login/device/code") {
        send(200, { device_code: "device-1", user_code: "WDJB-MJHT", verification_uri: "https://github.com/login/device", expires_in: 900, interval: 1 });
      } else if (req.method === "POST" && req.url === "/login/oauth/access_token") {
        send(200, approved ? { access_token: "gho_e2eMarkerToken", token_type: "bearer", scope: "repo" } : { error: "authorization_pending" });
      } else if (req.method === "GET" && req.url === "/user") {
        send(200, { login: "octo", id: 1 });
      } else {
        send(404, { message: "Not Found" });
      }
    });
  });
  return { origin, approve: () => (approved = true), requests, close };
}

test("sign in through the device-authorization dialog against a stand-in GitHub, then remove the account", async (ctx) => {
  const github = await fakeGitHub();
  const stopKeyring = await startKeyring(ctx);
  try {
    await ctx.requireCommand("__test_set_github_service", { oauth_origin: github.origin, api_origin: github.origin });
    const { driver } = ctx;
    const opened = recordBrowser(ctx);
    const openOptions = async () => {
      await ctx.waitForShortcuts();
      await driver.actions().keyDown(Key.CONTROL).sendKeys(",").keyUp(Key.CONTROL).perform();
      return settledPanel(ctx, "Options");
    };
    let options = await openOptions();
    await ctx.clickSettled(By.xpath(`//aside[@aria-label="Options"]//button[@aria-label="Add Account" or normalize-space(.)="Add Account"]`));
    options = await settledPanel(ctx, "Options");
    const dialog = await driver.wait(until.elementLocated(By.css('[role="dialog"]')), HANG_GUARD_MS);
    assert.match(await dialog.getText(), /GitHub Device Authorization/);
    assert.equal(await dialog.findElement(By.css("[data-device-code]")).getText(), "WDJB-MJHT");
    assert.equal(await options.findElement(byButton("Add Account")).getAttribute("aria-disabled"), "true", "one sign-in at a time");

    // Escape leaves the dialog open: looked at once the page has drawn the frames after the key.
    await ctx.page(`window.__escapeDrawn = false;
      window.addEventListener("keydown", (e) => {
        if (e.key === "Escape") requestAnimationFrame(() => requestAnimationFrame(() => (window.__escapeDrawn = true)));
      }, { capture: true, once: true });
      return null;`);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await ctx.waitInPage("return window.__escapeDrawn;", { what: "the frames after the Escape" });
    assert.ok(await dialog.isDisplayed());
    await dialog.findElement(byButton("Open GitHub")).click();
    await waitFor(() => opened().length > 0, "the browser to be asked for the verification page");
    assert.deepEqual(opened(), ["https://github.com/login/device"]);

    // Authorised on the service: the dialog closes and the account is listed and saved.
    github.approve();
    await driver.wait(until.stalenessOf(dialog), HANG_GUARD_MS);
    // The dialog kept the Escape for itself: the Options panel behind it is still open.
    options = await settledPanel(ctx, "Options");
    await driver.wait(until.elementLocated(byButton("Remove octo@github.com")), HANG_GUARD_MS);
    // The page may show the account before the file is written: wait for the file.
    const settingsFile = path.join(ctx.appFolder, "settings.json");
    const accounts = () => {
      try {
        return JSON.parse(fs.readFileSync(settingsFile, "utf8")).authenticated_accounts;
      } catch {
        return null;
      }
    };
    await waitForEqual(accounts, [{ host: "github.com", username: "octo" }], "settings.json to list the account");
    assert.doesNotMatch(fs.readFileSync(settingsFile, "utf8"), /gho_e2eMarkerToken/);

    await options.findElement(byButton("Remove octo@github.com")).click();
    await driver.wait(until.elementLocated(byButton("Add Account")), HANG_GUARD_MS);
    await waitForEqual(accounts, [], "settings.json to list no account");
  } finally {
    stopKeyring();
    github.close();
  }
});

test("a sign-in that fails keeps the focus on Add Account, while it runs and after", async (ctx) => {
  // A stand-in GitHub that holds the device-code request until told, then fails it.
  const held = [];
  const { origin, close } = await loopbackServer((req, res) => {
    req.resume();
    req.on("end", () => held.push(res));
  });
  try {
    await ctx.requireCommand("__test_set_github_service", { oauth_origin: origin, api_origin: origin });
    const { driver } = ctx;
    await ctx.waitForShortcuts();
    await driver.actions().keyDown(Key.CONTROL).sendKeys(",").keyUp(Key.CONTROL).perform();
    await settledPanel(ctx, "Options");
    const ADD = 'aside[aria-label="Options"] [data-option-id="auth.github.add"] button';
    const addState = () => ctx.page(`const b = document.querySelector(arguments[0]);
      if (!b) return "gone";
      const busy = b.disabled || b.getAttribute("aria-disabled") === "true";
      return (busy ? "busy" : "idle") + (document.activeElement === b ? ", focused" : ", not focused: " + (document.activeElement ? document.activeElement.outerHTML.slice(0, 120) : "nothing"));`, ADD);
    await ctx.page(`document.querySelector(arguments[0]).focus(); return null;`, ADD);
    await driver.actions().sendKeys(Key.ENTER).perform();
    await waitFor(() => held.length > 0, "the device-code request");
    await waitForEqual(addState, "busy, focused", "Add Account busy and focused while the request is held");
    for (const res of held.splice(0)) res.writeHead(503, { "Content-Type": "application/json" }).end('{"message":"unavailable"}');
    await waitFor(async () => (await toastTexts(ctx)).some((t) => /authentication|GitHub/i.test(t)), "the failure's notice");
    await waitForEqual(addState, "idle, focused", "Add Account enabled again, with the focus");
  } finally {
    for (const res of held) if (!res.writableEnded) res.destroy();
    close();
  }
});

test("a workspace file broken while the app runs is kept aside when next met, and the page says where", async (ctx) => {
  const workspace = path.join(ctx.appFolder, "workspace.json");
  const told = (part) => waitFor(async () => (await toastTexts(ctx)).some((t) => t.includes(part)), `the notice "${part}"`);
  // A hand edit gone wrong, then the page's own layout save.
  const broken = '{"panel_sizes": {"left": 30}, "repositories": [';
  fs.writeFileSync(workspace, broken);
  assert.equal((await ctx.invoke("save_workspace_state", { state: { panel_sizes: { left: 25 }, repositories: [] } })).ok, true);
  await told(`${workspace} could not be read and was set aside as ${workspace}.corrupt-`);
  // Broken again beside a stale backup: the file is kept before the backup takes its place.
  fs.writeFileSync(workspace, "{ hand edit");
  fs.writeFileSync(`${workspace}.bak`, JSON.stringify({ panel_sizes: {}, repositories: [] }));
  assert.equal((await ctx.invoke("load_workspace_state", {})).ok, true);
  await told(`; its backup ${workspace}.bak was restored in its place.`);
  const kept = fs.readdirSync(ctx.appFolder).filter((n) => n.startsWith("workspace.json.corrupt-"));
  assert.deepEqual(kept.map((n) => fs.readFileSync(path.join(ctx.appFolder, n), "utf8")).sort(), [broken, "{ hand edit"].sort());
});

test("a start on a repository that has gone ends in the hub with the failure, and a set-aside settings file is reported", async (ctx) => {
  const { gone, other } = ctx.prepared;
  // Never left on "Opening gone": the hub shows why the repository could not be opened.
  const shown = await ctx.waitInPage(
    `const alert = [...document.querySelectorAll('[role="alert"]')].find((a) => a.textContent.includes("Could not open gone"));
     return alert ? alert.textContent : false;`,
    { what: "the failed opening in the hub" });
  assert.match(shown, /Failed to open repository: /);
  assert.equal(await ctx.page(`return [...document.querySelectorAll("h2")].some((h) => h.textContent.includes("Opening"));`), false);
  // The unreadable settings file was set aside at start-up, and the page says where.
  const settings = path.join(ctx.appFolder, "settings.json");
  await waitFor(async () => (await toastTexts(ctx)).some((t) => t.includes(`${settings} could not be read and was set aside as ${settings}.corrupt-`)),
    "the notice about the set-aside settings file");

  // Opening from the hub a repository that has gone since: one toast, one prefix.
  fs.rmSync(other, { recursive: true, force: true });
  await openHub(ctx);
  await ctx.clickSettled(byRowNamed("Repository Hub", "other"));
  await waitFor(async () => (await toastTexts(ctx)).some((t) => /^Failed to open repository: (?!Failed to open repository)/.test(t) && t.includes(other)),
    "the failed open of the vanished repository");
}, {
  prepare: async (setup) => {
    const gone = path.join(setup.root, "gone");
    const other = (await setup.makeRepository("other", (r) => r.commit("first", { "a.txt": "a\n" }))).path;
    setup.writeWorkspace([{ path: other, last_opened: 1 }, { path: gone, last_opened: 2 }]);
    fs.writeFileSync(path.join(setup.appFolder, "settings.json"), "{ broken");
    return { gone, other };
  },
});
