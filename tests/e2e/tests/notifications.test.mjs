// Where the window's notices stand: over content, never over a control the user may be reaching for.
import assert from "node:assert/strict";
import { By, until } from "selenium-webdriver";
import { HANG_GUARD_MS, test, waitFor } from "../lib/harness.mjs";

// The controls a notice must leave free, by what they are.
const CONTROLS = {
  "the title bar": 'header[aria-label="Title bar"]',
  "the Diff tab": '[role="tablist"] [role="tab"]',
  "the Terminal button": '[role="tablist"] button:not([role="tab"])',
  "the diff pane's header": "[data-toast-area] [data-presentation] > :first-child",
  "the staging pane's Commit button": "//button[normalize-space(.)='Commit']",
  "the status bar": '[role="status"][aria-label="Status bar"]',
};

test("a notice stands over the diff's text, clear of the diff pane's header, the Terminal button and the Commit button", async (ctx) => {
  const { driver } = ctx;
  await ctx.waitForRepository();
  // The place of every notice drawn from now on, taken where the page lays it out (its box
  // without the slide it eases in with), and the places of the controls at that moment.
  await ctx.page(`window.__notices = [];
    const controls = arguments[0];
    const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
    const find = (selector) => selector.startsWith("//")
      ? document.evaluate(selector, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue
      : document.querySelector(selector);
    const seen = new Set();
    new MutationObserver(() => {
      for (const toast of document.querySelectorAll('[aria-live="polite"] > [role="status"], [aria-live="polite"] > [role="alert"]')) {
        if (seen.has(toast)) continue;
        seen.add(toast);
        const stack = toast.offsetParent.getBoundingClientRect();
        const left = stack.left + toast.offsetLeft, top = stack.top + toast.offsetTop;
        const places = {};
        for (const [name, selector] of Object.entries(controls)) {
          const el = find(selector);
          places[name] = el ? box(el.getBoundingClientRect()) : null;
        }
        window.__notices.push({ text: toast.textContent, box: { left, top, right: left + toast.offsetWidth, bottom: top + toast.offsetHeight }, places });
      }
    }).observe(document.body, { subtree: true, childList: true });
    return null;`, CONTROLS);

  // A branch created in the picker: its completion is told in a notice.
  await (await driver.findElement(By.css('section[data-pane="workspace"] [role="combobox"][aria-label="Branch"]'))).click();
  const search = await driver.wait(until.elementLocated(By.css('input[placeholder="Search branches..."]')), HANG_GUARD_MS);
  await search.sendKeys("topic");
  await ctx.clickSettled(By.xpath(`//*[@role="menuitem" and normalize-space(.)="Create branch 'topic' from 'main'"]`));
  await waitFor(async () => (await ctx.page("return window.__notices.length;")) > 0, "a notice");

  const [notice] = await ctx.page("return window.__notices;");
  assert.match(notice.text, /Create branch/);
  const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  for (const [name, place] of Object.entries(notice.places)) {
    assert.ok(place, `${name} is on screen`);
    assert.ok(!overlaps(notice.box, place), `the notice ${JSON.stringify(notice.box)} covers ${name} ${JSON.stringify(place)}`);
  }
  // Inside the diff pane's body, in its lower half.
  const area = await ctx.page(`const r = document.querySelector("[data-toast-area]").getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };`);
  assert.ok(notice.box.left >= area.left && notice.box.right <= area.right && notice.box.bottom <= area.bottom &&
    notice.box.top >= (area.top + area.bottom) / 2, `the notice ${JSON.stringify(notice.box)} inside the lower diff pane ${JSON.stringify(area)}`);
}, {
  repository: (repo) => {
    repo.commit("base", { "base.txt": "base\n" });
    repo.write("base.txt", "changed\n");
  },
});
