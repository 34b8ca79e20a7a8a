// The page served from the embedded files, under its content security policy.
import assert from "node:assert/strict";
import { PAGE_HANG_GUARD_MS, escapeRegExp, test, waitForValue } from "../lib/harness.mjs";
import { loopbackServer } from "../lib/servers.mjs";

test("the page loads from the embedded files under its content security policy", async (ctx) => {
  const url = await ctx.driver.getCurrentUrl();
  assert.equal(url, "stravel://localhost/index.html");
  const page = await ctx.page(`
    const end = Date.now() + ${PAGE_HANG_GUARD_MS};
    // React renders after the module ran, which may be after the document completed.
    const painted = () => document.readyState === "complete" && document.getElementById("root")?.childElementCount > 0;
    while (!painted() && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    const root = document.getElementById("root");
    const response = await fetch("/index.html");
    const module = document.querySelector('script[type="module"]');
    const moduleResponse = await fetch(module.src);
    const styles = document.querySelector('link[rel="stylesheet"]');
    return {
      hasRoot: root !== null,
      rendered: root !== null && root.childElementCount > 0,
      status: response.status,
      csp: response.headers.get("content-security-policy"),
      moduleType: moduleResponse.headers.get("content-type"),
      moduleStatus: moduleResponse.status,
      styleSheets: document.styleSheets.length,
      styleHref: styles ? styles.href : null,
      missing: (await fetch("/no-such-file.js")).status,
    };
  `);
  assert.equal(page.hasRoot, true);
  assert.equal(page.rendered, true, "the module ran and rendered into #root");
  assert.equal(page.status, 200);
  assert.match(page.csp, /default-src 'self'/);
  assert.match(page.csp, /script-src 'self'( 'sha256-[A-Za-z0-9+/=]+'){2}/);
  assert.match(page.csp, /connect-src 'self' diff: diff:\/\/localhost/);
  assert.match(page.csp, /img-src 'self' asset: asset:\/\/localhost data:/);
  assert.equal(page.moduleStatus, 200);
  assert.equal(page.moduleType, "text/javascript");
  assert.ok(page.styleHref, "the page links its stylesheet");
  assert.ok(page.styleSheets >= 1, "the linked stylesheet loaded");
  assert.equal(page.missing, 404);

  // The policy is in force: an inline script and a remote fetch are refused.
  const refused = await ctx.page(`
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true;";
    document.head.appendChild(s);
    let fetched = "allowed";
    try { await fetch("http://127.0.0.1:9/"); } catch (e) { fetched = "refused"; }
    // The reports arrive as events after the refusals; wait for both.
    const reported = (d) => violations.some((v) => v.startsWith(d));
    const end = Date.now() + ${PAGE_HANG_GUARD_MS};
    while (!(reported("script-src") && reported("connect-src")) && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    return { inlineRan: window.__inlineRan === true, fetched, violations };
  `);
  assert.equal(refused.inlineRan, false);
  assert.equal(refused.fetched, "refused");
  assert.ok(refused.violations.some((d) => d.startsWith("script-src")), JSON.stringify(refused.violations));
  assert.ok(refused.violations.some((d) => d.startsWith("connect-src")), JSON.stringify(refused.violations));
});

test("the initial-state script runs at document start, before the page's module", async (ctx) => {
  const script = `window.__INITIAL_STATE_PAYLOAD__ = {"app_repo_status":{"type":"None"}};
    window.__E2E_SEEN_AT_START__ = document.readyState + ":" + (document.querySelector("script[type=module]") === null);`;
  assert.deepEqual(await ctx.invoke("__test_set_initial_state", { script }), { ok: true, value: null });
  await ctx.driver.navigate().refresh();
  const seen = await ctx.page(`
    return { start: window.__E2E_SEEN_AT_START__, runtime: typeof window.__STRAVEL_IPC__.invoke };
  `);
  // Evaluated while the document was still loading, before the module element was parsed.
  assert.deepEqual(seen, { start: "loading:true", runtime: "function" });
});

test("the view stays on the application's own page", async (ctx) => {
  // A page that would load: a server on the loopback address.
  let requests = 0;
  const server = await loopbackServer((req, res) => {
    requests += 1;
    res.end("<p>elsewhere</p>");
  });
  const url = `${server.origin}/`;
  try {
    // The host logs each refusal as it decides it: both asked, both refused.
    const refused = new RegExp(`Navigation to ${escapeRegExp(url)} refused`, "g");
    const refusals = (text) => (text.match(refused) ?? []).length;
    await ctx.page(`window.location.href = arguments[0]; return null;`, url);
    await waitForValue(() => refusals(ctx.logText()), (n) => n >= 1, "the host to refuse the navigation");
    // A window the page opens without a user's gesture is refused by the view at once (no
    // window comes back); one that got as far as the host is refused there, and logged.
    const blocked = await ctx.page(`return window.open(arguments[0], "_blank") === null;`, url);
    if (!blocked) await waitForValue(() => refusals(ctx.logText()), (n) => n >= 2, "the host to refuse the new window");
    assert.equal(await ctx.driver.getCurrentUrl(), "stravel://localhost/index.html");
    assert.equal((await ctx.driver.getAllWindowHandles()).length, 1);
    assert.equal(requests, 0);
    assert.deepEqual(await ctx.invoke("plugin:app|version"), { ok: true, value: "0.1.4" });
  } finally {
    server.close();
  }
});
