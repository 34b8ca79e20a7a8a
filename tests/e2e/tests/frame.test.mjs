// The page's own window frame: title bar, window buttons, drag region, hub view, status bar,
// and the layout across a reload of the page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { By, until } from "selenium-webdriver";
import { HANG_GUARD_MS, PAGE_HANG_GUARD_MS, SETUP_HANG_GUARD_MS, test, waitFor, waitForValue } from "../lib/harness.mjs";
import { loopbackServer } from "../lib/servers.mjs";
import { isMaximisedByWm, mappedWindowOf, windowGeometry, xdotool } from "../lib/xinput.mjs";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

const button = (name) => By.xpath(`//button[@aria-label="${name}" or normalize-space(.)="${name}"]`);

async function windowFlag(ctx, query) {
  return (await ctx.invoke(`plugin:window|${query}`)).value === true;
}

test("the page draws its own frame: title bar, window buttons and drag region", async (ctx) => {
  const { driver } = ctx;
  const titleBar = await driver.wait(until.elementLocated(By.css('header[aria-label="Title bar"]')), HANG_GUARD_MS);
  const bar = await titleBar.getRect();
  assert.equal(Math.round(bar.height), 35);
  assert.equal(Math.round(bar.y), 0);
  for (const name of ["Application Menu", "Command Palette", "Undo", "Minimize", "Maximize", "Close"]) {
    assert.ok(await titleBar.findElement(button(name)).isDisplayed(), name);
  }
  // The window buttons sit at the right edge, 46 px wide each, close last.
  const close = await (await titleBar.findElement(button("Close"))).getRect();
  const width = await ctx.page("return window.innerWidth;");
  assert.equal(Math.round(close.x + close.width), width);
  assert.equal(Math.round(close.width), 46);
  const region = await titleBar.findElement(By.css("[data-drag-region]"));
  assert.ok((await region.getRect()).width > 100, "the drag region fills the free middle");

  // Maximize toggles through the window manager.
  assert.equal(await windowFlag(ctx, "is_maximized"), false);
  await titleBar.findElement(button("Maximize")).click();
  await waitFor(() => windowFlag(ctx, "is_maximized"), "the window to maximise");
  await waitFor(async () => (await driver.findElements(By.css("[data-resize-edge]"))).length === 0, "the resize edges to go");
  await titleBar.findElement(button("Maximize")).click();
  await waitFor(async () => !(await windowFlag(ctx, "is_maximized")), "the window to restore");
  await waitFor(async () => (await driver.findElements(By.css("[data-resize-edge]"))).length === 8, "the resize edges to return");

  // Minimize. The click goes through the page: a WebDriver click waits for a frame that an
  // iconified window never draws.
  await ctx.page(`document.querySelector('header[aria-label="Title bar"] button[aria-label="Minimize"]').click(); return null;`);
  await waitFor(() => windowFlag(ctx, "is_minimized"), "the window to minimise");
});

// Real pointer input from the X server (XTest, through xdotool) under the suite's window manager:
// a press on the drag region that stays put starts no move, so both presses of a double click
// reach the page and the window is maximised (then restored) once each time; a press that moves
// past the drag threshold moves the window.
test("a real double click on the drag region maximises and restores; a press that moves drags the window", async (ctx) => {
  const { driver } = ctx;
  await driver.wait(until.elementLocated(By.css("[data-drag-region]")), HANG_GUARD_MS);
  await waitFor(() => windowFlag(ctx, "is_visible"), "the window to show");
  const id = await mappedWindowOf((await ctx.invoke("__test_pid")).value);
  assert.equal(await isMaximisedByWm(id), false);
  const toggles = () => (ctx.logText().match(/Maximisation (toggled|asked before)/g) ?? []).length;
  // The middle of the drag region as the window is laid out now, relative to the window.
  const pointAtRegion = async () => {
    const r = await ctx.page(`const b = document.querySelector("[data-drag-region]").getBoundingClientRect();
      return { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) };`);
    await xdotool("mousemove", "--window", id, r.x, r.y);
  };
  // A slower and a quick double click, both well within GTK's double-click time (400 ms) even
  // where xdotool is scheduled late.
  for (const [delay, maximised, count] of [[120, true, 1], [40, false, 2]]) {
    await pointAtRegion();
    await xdotool("click", "--repeat", 2, "--delay", delay, 1);
    await waitFor(async () => (await isMaximisedByWm(id)) === maximised,
      `_NET_WM_STATE to ${maximised ? "hold" : "lose"} the maximised state after a double click (${delay} ms apart)`);
    // The host logs the toggle as it asks for it; the window manager may answer first.
    await waitFor(() => toggles() >= count, `the host's log of toggle ${count}`);
    assert.equal(toggles(), count, "each double click asks for one toggle");
    await waitFor(async () => (await driver.findElements(By.css("[data-resize-edge]"))).length === (maximised ? 0 : 8),
      "the page to follow the window's state");
  }

  // Press, move in small steps until the window manager moves the window, release.
  const before = await windowGeometry(id);
  await pointAtRegion();
  await xdotool("mousedown", 1);
  try {
    await waitFor(async () => {
      await xdotool("mousemove_relative", "--", 4, 3);
      const now = await windowGeometry(id);
      return now.x > before.x && now.y > before.y;
    }, "the window manager to move the window with the pointer");
  } finally {
    await xdotool("mouseup", 1);
  }
  assert.equal(await isMaximisedByWm(id), false);
  assert.equal(toggles(), 2, "a drag asks for no toggle");
});

// Automation delivers its clicks inside the web view, not as native presses, so the window
// manager's resize itself cannot be driven from here: this checks the page's edges, the grant
// and the host's handling of the command.
test("the window edges ask the host for a resize, which window \"main\" may do", async (ctx) => {
  const { driver } = ctx;
  const edges = await driver.wait(async () => {
    const found = await driver.findElements(By.css("[data-resize-edge]"));
    return found.length === 8 ? found : null;
  }, HANG_GUARD_MS);
  const se = await (await driver.findElement(By.css('[data-resize-edge="SouthEast"]'))).getRect();
  const size = (await ctx.invoke("plugin:window|inner_size")).value;
  assert.equal(Math.round(se.x + se.width), size.width);
  assert.equal(Math.round(se.y + se.height), size.height);
  assert.equal(edges.length, 8);
  assert.deepEqual(await ctx.invoke("plugin:window|start_resize_dragging", { value: "SouthEast" }), {
    ok: false,
    error: "no button press to start resizing from",
  });
  assert.deepEqual(await ctx.invoke("plugin:window|start_resize_dragging", { value: "Up" }), {
    ok: false,
    error: "unknown resize direction 'Up'",
  });
});

test("without a repository the main area shows the hub view", async (ctx) => {
  const { driver } = ctx;
  const heading = await driver.wait(until.elementLocated(By.xpath('//h2[normalize-space(.)="No Repository Open"]')), HANG_GUARD_MS);
  assert.ok(await heading.isDisplayed());
  assert.ok(await driver.findElement(button("Open or Clone Repository")).isDisplayed());
  assert.ok(await driver.findElement(By.xpath('//button[contains(normalize-space(.), "Select Repository")]')).isDisplayed());
  // The hub button opens the side-panel layer over the main area; a click on its backdrop closes it.
  await driver.findElement(button("Open or Clone Repository")).click();
  const backdrop = await driver.wait(until.elementLocated(By.css("[data-backdrop]")), HANG_GUARD_MS);
  await backdrop.click();
  await driver.wait(until.stalenessOf(backdrop), HANG_GUARD_MS);
});

// The page asks for the window (the host logs the request) and the window is shown once. On a
// crowded machine the host's fallback may show it before the page asks: no fault of the page's.
test("the window appears because the page asks for it, and only once", async (ctx) => {
  await ctx.waitForLog(/The page asked for the window/, "the page to ask for the window");
  await waitFor(() => windowFlag(ctx, "is_visible"), "the window to show");
  const log = await ctx.waitForLog(/showing it/, "the host's log of showing the window");
  assert.equal(log.match(/showing it/g).length, 1, "the window is shown once");
});

// Read from the page's text: WebDriver's visible-text reading drops the truncating activity label.
const statusShows = (ctx, pattern) =>
  ctx.waitInPage(
    `const s = document.querySelector('[role="status"][aria-label="Status bar"]');
     return s !== null && new RegExp(arguments[0]).test(s.textContent);`,
    { what: `the status bar to show ${pattern}` }, pattern);

// The state the shell injects before the page's module runs: here written by the test.
function snapshotScript(processorStatus) {
  const payload = {
    repo_state: {
      view_model: {
        workspace_head: { type: "AttachedBranch", branch_ref: "refs/heads/main", head_oid: "a".repeat(40) },
        available_branches: [{ id: "refs/heads/main", headOid: "a".repeat(40), upstreamId: null, upstreamOid: null, ahead: 0, behind: 0, isLocal: true }],
        git_repo_state: { type: "Rebasing" },
        repository_path: "/srv/repos/injected",
        conflict_metadata_on_disk: null,
        lfs_status: "NotUsed",
        files: [],
        has_remotes: true,
      },
      hydrated_commits: [],
      avatar_map: {},
    },
    process_state: { processor_status: processorStatus, last_completion_report: null },
    app_settings: { authenticated_accounts: [] },
    app_repo_status: { type: "Ready" },
    repository_entries: [{ status: "Active", path: "/srv/repos/injected", last_opened: 1 }],
  };
  return `window.__INITIAL_STATE_PAYLOAD__ = ${JSON.stringify(payload)};`;
}

test("a snapshot with an open repository and a running operation: four panels and the status bar", async (ctx) => {
  const busy = {
    Busy: {
      metadata: { op_key: "op-e2e", context: { type: "FetchFromRemote" }, is_cancellable: true },
      progress: { step: { type: "Message", payload: { label: "Receiving objects" } }, current_step: 3, total_steps: 10 },
    },
  };
  assert.deepEqual(await ctx.invoke("__test_set_initial_state", { script: snapshotScript(busy) }), { ok: true, value: null });
  // The reloaded page's frontend_ready brings the real (empty) state: keep it from replacing the snapshot.
  assert.deepEqual(await ctx.invoke("__test_mute_event", { event: "Tauri-State-Changed" }), { ok: true, value: null });
  const { driver } = ctx;
  await driver.navigate().refresh();
  for (const id of ["workspace", "reference", "staging", "terminal"]) {
    const panel = await driver.wait(until.elementLocated(By.css(`[data-panel-id="${id}"]`)), HANG_GUARD_MS);
    assert.ok((await panel.getRect()).width >= 200, id);
  }
  const status = await driver.findElement(By.css('[role="status"][aria-label="Status bar"]'));
  assert.equal(Math.round((await status.getRect()).height), 35);
  for (const shown of ["3/10", "Receiving objects", "Rebasing"]) await statusShows(ctx, shown);
  assert.ok(await status.findElement(button("Cancel operation")).isDisplayed());
  assert.ok(await driver.findElement(By.xpath('//header//button[contains(normalize-space(.), "injected")]')).isDisplayed());
  // The snapshot was taken over and removed.
  assert.equal(await ctx.page("return '__INITIAL_STATE_PAYLOAD__' in window;"), false);
});

test("the status bar shows a running operation's progress", async (ctx) => {
  const repo = path.join(ctx.root, "repo");
  fs.mkdirSync(repo);
  ctx.git(repo, "init", "-q", "-b", "main");
  ctx.git(repo, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "first");
  // A remote on the loopback address that takes the request and answers only when told to.
  const held = [];
  const server = await loopbackServer((req, res) => held.push(res));
  ctx.git(repo, "remote", "add", "origin", `${server.origin}/repo.git`);
  try {
    await ctx.requireCommand("frontend_ready");
    await ctx.requireCommand("open_repository", { path: repo });
    const status = await ctx.driver.wait(until.elementLocated(By.css('[role="status"][aria-label="Status bar"]')), HANG_GUARD_MS);
    await statusShows(ctx, "Ready");
    await ctx.requireCommand("fetch_from_remote", { args: { remote_name: "origin" } });
    // The transfer reports no steps of its own: the operation's first status stays until it ends.
    await statusShows(ctx, "Fetching from remote|Starting operation");
    assert.ok(await status.findElement(button("Cancel operation")).isDisplayed());
    for (const res of held) res.writeHead(500).end();
    await statusShows(ctx, "Ready");
  } finally {
    for (const res of held) if (!res.writableEnded) res.destroy();
    server.close();
  }
});

test("the panel layout survives a reload of the page", async (ctx) => {
  await ctx.requireCommand("load_workspace_state");
  await ctx.requireCommand("load_settings");
  const repo = path.join(ctx.root, "repo");
  fs.mkdirSync(repo);
  ctx.git(repo, "init", "-q", "-b", "main");
  ctx.git(repo, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "first");
  await ctx.requireCommand("open_repository", { path: repo });
  const { driver } = ctx;
  const panel = await driver.wait(until.elementLocated(By.css('[data-panel-id="workspace"]')), HANG_GUARD_MS);
  const before = (await panel.getRect()).width;
  const handle = await driver.findElement(By.css('[role="separator"]'));
  await driver.actions({ async: true }).move({ origin: handle }).press().move({ origin: handle, x: 120, y: 0 }).release().perform();
  // The width follows the pointer in the page's next frames.
  const after = await waitForValue(async () => (await panel.getRect()).width, (w) => Math.abs(w - before - 120) <= 2,
    `the panel to grow by the drag from ${before}`);
  const file = path.join(ctx.appFolder, "workspace.json");
  await waitFor(() => {
    try {
      return Math.round(JSON.parse(fs.readFileSync(file, "utf8")).panel_sizes.workspace) === Math.round(after);
    } catch {
      return false;
    }
  }, "workspace.json to hold the new width");
  const saved = JSON.parse(fs.readFileSync(file, "utf8"));
  assert.equal(saved.repositories.some((r) => r.path === repo), true, "the repository list is kept");

  await driver.navigate().refresh();
  const again = await driver.wait(until.elementLocated(By.css('[data-panel-id="workspace"]')), HANG_GUARD_MS);
  await waitFor(async () => Math.round((await again.getRect()).width) === Math.round(after), "the restored width");
});

test("an 80,000-commit history: time from the page's start to the first history rows", async (ctx) => {
  await ctx.requireCommand("frontend_ready");
  const repo = ctx.prepared;
  await ctx.requireCommand("open_repository", { path: repo });
  await ctx.waitInPage(`const s = document.querySelector('[role="status"][aria-label="Status bar"]'); return s && s.textContent.includes("Ready");`, { what: "the repository to open" });
  if (!(await ctx.page(`return document.querySelector("[data-pane]") !== null;`))) {
    ctx.skip("the page draws no history pane yet");
  }
  // A fresh start of the page with the repository open; rows are looked for from the first frame on.
  await ctx.driver.navigate().refresh();
  const seen = await ctx.page(`
    const first = document.querySelector("[data-commit-id]") !== null;
    const end = performance.now() + ${PAGE_HANG_GUARD_MS};
    while (!document.querySelector("[data-commit-id]") && performance.now() < end) await new Promise((r) => requestAnimationFrame(r));
    return { found: document.querySelector("[data-commit-id]") !== null, at: performance.now(), already: first };
  `);
  assert.ok(seen.found, "history rows appear");
  // Logged for the record (goal: under 500 ms); never asserted.
  console.log(`     first history rows ${seen.already ? "at most " : ""}${Math.round(seen.at)} ms after the page's start (80,000 commits)`);
}, {
  // Built before the window starts, outside the test's own bound: on a crowded machine writing
  // 80,000 commits takes longer than anything the test then waits for.
  prepare: ({ root }) => {
    const out = path.join(root, "bench");
    execFileSync("python3", [path.join(repoRoot, "bench/scripts/make_repos.py"), "--out", out, "--only", "linear", "--scale", "0.8"],
      { stdio: "ignore", timeout: SETUP_HANG_GUARD_MS });
    return path.join(out, "linear");
  },
});
