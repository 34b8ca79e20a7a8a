// The pure rules of the commit panes: avatars, selection, drag thresholds and drop targets,
// and the scroll geometry of very long lists.
import { afterEach, describe, expect, it } from "vitest";
import { avatarFallback, emailHash } from "../avatarFallback";
import { computeDropTarget, dragThresholdsPassed, overItemAt, parseRowId, rowZone, type DropTargetInput } from "../dragTargets";
import { MAX_SCROLL_HEIGHT, rowTop, scrollGeometry, visibleRows } from "../scaledScroll";
import { selectionForClick, selectionForKey, selectionForPress, type PaneSelection } from "../selection";

describe("avatar fallback", () => {
  it("hashes the e-mail as documented", () => {
    expect(emailHash("abc")).toBe(193409669);
    expect(emailHash("  ABC ")).toBe(193409669);
  });

  it.each([
    ["abc", "abc", "bg-slate-600", "A"],
    ["abc", "Ada Lovelace", "bg-slate-600", "AL"],
    ["abc", "  ada   byron lovelace ", "bg-slate-600", "AL"],
    ["abc", "", "bg-slate-600", "?"],
    ["abc", "   ", "bg-slate-600", "?"],
    ["abc", "@example.com", "bg-slate-600", "?"],
    ["abc", "ada.lovelace@example.com", "bg-slate-600", "AL"],
    ["abc", "ada_lovelace@example.com", "bg-slate-600", "AL"],
  ])("e-mail %s, name %j", (email, name, colorClass, initials) => {
    expect(avatarFallback(email, name)).toEqual({ colorClass, initials });
  });

  it("one word takes two letters for an even hash and one for an odd hash", () => {
    const even = ["a", "b", "c", "d", "e", "f"].find((e) => emailHash(e) % 2 === 0)!;
    const odd = ["a", "b", "c", "d", "e", "f"].find((e) => emailHash(e) % 2 === 1)!;
    expect(avatarFallback(even, "grace").initials).toBe("Gr");
    expect(avatarFallback(odd, "grace").initials).toBe("G");
    expect(avatarFallback(even, "g").initials).toBe("G");
  });
});

describe("selection by mouse", () => {
  const shownIds = ["a", "b", "c", "d", "e"];
  const pane = (selected: string[], anchor: string | null): PaneSelection => ({ selected, anchor, shownIds });
  const mods = (over: Partial<{ button: number; shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }> = {}) => ({
    button: 0,
    shiftKey: false,
    ctrlKey: false,
    metaKey: false,
    ...over,
  });

  it.each([
    ["plain press on an unselected row", "c", pane(["a"], "a"), mods(), { ids: ["c"], keepOther: false, anchor: "c" }],
    ["plain press on a selected row keeps a multi-selection", "b", pane(["a", "b"], "a"), mods(), null],
    ["right press on an unselected row", "d", pane(["a", "b"], "a"), mods({ button: 2 }), { ids: ["d"], keepOther: false, anchor: "d" }],
    ["right press on a selected row", "b", pane(["a", "b"], "a"), mods({ button: 2 }), null],
    ["shift press: the run from the anchor, anchor kept", "b", pane(["d"], "d"), mods({ shiftKey: true }), { ids: ["b", "c", "d"], keepOther: false }],
    ["shift press downwards", "e", pane(["b"], "b"), mods({ shiftKey: true }), { ids: ["b", "c", "d", "e"], keepOther: false }],
    ["shift press without an anchor", "c", pane([], null), mods({ shiftKey: true }), { ids: ["c"], keepOther: false, anchor: "c" }],
    ["shift press with an anchor no longer shown", "c", pane(["zz"], "zz"), mods({ shiftKey: true }), { ids: ["c"], keepOther: false, anchor: "c" }],
    ["ctrl press adds and keeps the anchor", "c", pane(["a"], "a"), mods({ ctrlKey: true }), { ids: ["a", "c"], keepOther: true, anchor: undefined }],
    ["meta press removes", "c", pane(["a", "c"], "a"), mods({ metaKey: true }), { ids: ["a"], keepOther: true, anchor: "c" }],
    ["ctrl press on the last selected empties, anchor left", "a", pane(["a"], "a"), mods({ ctrlKey: true }), { ids: [], keepOther: true, anchor: undefined }],
    ["ctrl press without an anchor sets it", "c", pane(["a", "b"], null), mods({ ctrlKey: true }), { ids: ["a", "b", "c"], keepOther: true, anchor: "c" }],
  ])("%s", (_name, id, state, m, expected) => {
    expect(selectionForPress(id, state, m)).toEqual(expected);
  });

  it.each([
    ["a click in a multi-selection narrows it", "b", ["a", "b"], {}, { ids: ["b"], keepOther: false, anchor: "b" }],
    ["a click on the only selected row", "b", ["b"], {}, null],
    ["a click outside the selection", "c", ["a", "b"], {}, null],
    ["a shift click", "b", ["a", "b"], { shiftKey: true }, null],
    ["a ctrl click", "b", ["a", "b"], { ctrlKey: true }, null],
  ])("%s", (_name, id, selected, m, expected) => {
    expect(selectionForClick(id, selected, { shiftKey: false, ctrlKey: false, metaKey: false, ...m })).toEqual(expected);
  });
});

describe("selection by keys", () => {
  const shownIds = ["a", "b", "c", "d", "e"];
  const pane = (selected: string[], anchor: string | null): PaneSelection => ({ selected, anchor, shownIds });
  const only = (id: string) => ({ change: { ids: [id], keepOther: false, anchor: id }, cursor: id });
  it.each([
    ["Down with nothing selected goes to the first row", "ArrowDown", false, pane([], null), null, only("a")],
    ["Up with nothing selected goes to the first row", "ArrowUp", false, pane([], null), null, only("a")],
    ["Down moves one row", "ArrowDown", false, pane(["b"], "b"), "b", only("c")],
    ["Up moves one row", "ArrowUp", false, pane(["b"], "b"), "b", only("a")],
    ["Up stays on the first row", "ArrowUp", false, pane(["a"], "a"), "a", only("a")],
    ["Down stays on the last row", "ArrowDown", false, pane(["e"], "e"), "e", only("e")],
    ["Page Down moves a page", "PageDown", false, pane(["b"], "b"), "b", only("d")],
    ["Page Down stops at the end", "PageDown", false, pane(["d"], "d"), "d", only("e")],
    ["Page Up moves a page", "PageUp", false, pane(["e"], "e"), "e", only("c")],
    ["Home and End reach the ends", "End", false, pane(["b"], "b"), "b", only("e")],
    ["Home", "Home", false, pane(["d"], "d"), "d", only("a")],
    ["Down narrows a multi-selection to the next row", "ArrowDown", false, pane(["b", "c", "d"], "b"), "d", only("e")],
    ["Shift+Down extends from the anchor, the anchor kept", "ArrowDown", true, pane(["b", "c"], "b"), "c", { change: { ids: ["b", "c", "d"], keepOther: false, anchor: undefined }, cursor: "d" }],
    ["Shift+Up past the anchor turns the run around", "ArrowUp", true, pane(["c"], "c"), "c", { change: { ids: ["b", "c"], keepOther: false, anchor: undefined }, cursor: "b" }],
    ["Shift+End runs to the last row", "End", true, pane(["b"], "b"), "b", { change: { ids: ["b", "c", "d", "e"], keepOther: false, anchor: undefined }, cursor: "e" }],
    ["Shift without a shown anchor starts the run where the keys are", "ArrowDown", true, pane(["c"], "zz"), "c", { change: { ids: ["c", "d"], keepOther: false, anchor: "c" }, cursor: "d" }],
    ["a key that does not move", "Enter", false, pane(["b"], "b"), "b", null],
  ])("%s", (_name, key, shift, state, current, expected) => {
    expect(selectionForKey(key, shift, state, current, 2)).toEqual(expected);
  });

  it("an empty list does not move", () => {
    expect(selectionForKey("ArrowDown", false, { selected: [], anchor: null, shownIds: [] }, null, 2)).toBeNull();
  });
});

describe("drag thresholds", () => {
  it.each([
    [100, 5, 0, false],
    [101, 1, 0, false],
    [101, 0, 1.01, true],
    [101, 1, 1, true],
    [5000, 0, 0, false],
    [50, 300, 300, false],
  ])("after %i ms at (%f, %f): %s", (ms, dx, dy, expected) => {
    expect(dragThresholdsPassed(ms, dx, dy)).toBe(expected);
  });
});

describe("drop targets", () => {
  const A = "a".repeat(40);
  const B = "b".repeat(40);
  const base = (over: Partial<DropTargetInput> = {}): DropTargetInput => ({
    isDragging: true,
    overItemId: `workspace-${B}`,
    sourcePane: "workspace",
    draggedIds: [A],
    pointerY: 0,
    rowRect: () => ({ top: 100, height: 54 }),
    acceptsDrop: () => true,
    ...over,
  });

  it.each([
    [100, "reorder-after"],
    [113.4, "reorder-after"],
    [113.5, "squash"],
    [127, "squash"],
    [140.5, "squash"],
    [140.6, "reorder-before"],
    [153.9, "reorder-before"],
  ])("pointer at y %f over a 54 px row at 100: %s", (y, type) => {
    expect(computeDropTarget(base({ pointerY: y }))).toEqual({ id: `workspace-${B}`, type });
  });

  it("the quarter boundaries themselves are squash", () => {
    expect(rowZone(25, 100)).toBe("squash");
    expect(rowZone(75, 100)).toBe("squash");
    expect(rowZone(24.99, 100)).toBe("reorder-after");
    expect(rowZone(75.01, 100)).toBe("reorder-before");
  });

  it.each([
    ["not dragging", { isDragging: false }, null],
    ["over nothing", { overItemId: null }, null],
    ["no source pane", { sourcePane: null }, null],
    ["over a dragged row", { overItemId: `workspace-${A}` }, { id: `workspace-${A}`, type: "no-op" }],
    ["over the other pane's zone", { overItemId: "reference-cherry-pick-zone" }, { id: "reference-cherry-pick-zone", type: "cherry-pick" }],
    ["over its own pane's zone", { overItemId: "workspace-cherry-pick-zone" }, null],
    ["over a row of the other pane's name", { overItemId: `reference-${B}` }, null],
    ["over a row whose element is gone", { rowRect: () => null }, null],
    ["over the zone of a pane showing a remote branch", { overItemId: "reference-cherry-pick-zone", acceptsDrop: (p: string) => p !== "reference" }, null],
    ["over a row of a pane showing a remote branch", { acceptsDrop: () => false }, null],
  ])("%s", (_name, over, expected) => {
    expect(computeDropTarget(base(over as Partial<DropTargetInput>))).toEqual(expected);
  });

  it("row ids split at their first dash; zone names are no rows", () => {
    expect(parseRowId(`reference-${A}`)).toEqual({ pane: "reference", commitId: A });
    expect(parseRowId("workspace-cherry-pick-zone")).toBeNull();
    expect(parseRowId("staging-x")).toBeNull();
    expect(parseRowId("workspace-")).toBeNull();
  });

  describe("what the pointer is over", () => {
    afterEach(() => document.body.replaceChildren());
    const build = () => {
      document.body.innerHTML = `
        <section data-pane="workspace"><header id="hdr">h</header>
          <div data-cherry-pick-zone="true" data-pane="workspace"><div id="workspace-${A}"><span id="w-title">t</span></div><div id="w-gap"></div></div></section>
        <section data-pane="reference">
          <div data-cherry-pick-zone="true" data-pane="reference"><div id="reference-${B}"><span id="r-title">t</span></div><div id="r-gap"></div></div></section>`;
      return (id: string) => document.getElementById(id);
    };
    it.each([
      ["a row of the source pane, from inside it", "w-title", "workspace", `workspace-${A}`],
      ["a row of the other pane names that pane's zone", "r-title", "workspace", "reference-cherry-pick-zone"],
      ["the empty part of a list", "r-gap", "workspace", "reference-cherry-pick-zone"],
      ["the empty part of the source list", "w-gap", "workspace", "workspace-cherry-pick-zone"],
      ["a pane header", "hdr", "reference", null],
    ])("%s", (_name, elementId, source, expected) => {
      const byId = build();
      expect(overItemAt(byId(elementId), source as "workspace" | "reference")).toBe(expected);
    });
  });
});

describe("scroll geometry of long lists", () => {
  const ROW = 54;
  const VIEW = 540;

  it("a list that fits is not scaled", () => {
    const g = scrollGeometry(1000, ROW, VIEW);
    expect(g).toEqual({ natural: 54000, height: 54000, factor: 1 });
    expect(visibleRows(540, g, ROW, VIEW, 1000)).toEqual({ offset: 540, first: 10, last: 19 });
    expect(rowTop(10, ROW, 540, 540)).toBe(540);
  });

  it("a history longer than the web view's largest element still scrolls to its last row", () => {
    const count = 1_000_000; // 54 million px, past the ~33.5 million px the web view draws
    const g = scrollGeometry(count, ROW, VIEW);
    expect(g.height).toBe(MAX_SCROLL_HEIGHT);
    const end = visibleRows(g.height - VIEW, g, ROW, VIEW, count);
    expect(end.last).toBe(count - 1);
    expect(end.first).toBe(count - 10);
    // The last row is drawn at the bottom edge of the viewport.
    expect(rowTop(count - 1, ROW, end.offset, g.height - VIEW) + ROW).toBeCloseTo(g.height, 6);
    const middle = visibleRows((g.height - VIEW) / 2, g, ROW, VIEW, count);
    expect(Math.abs(middle.first - count / 2)).toBeLessThan(10);
    expect(visibleRows(0, g, ROW, VIEW, count)).toEqual({ offset: 0, first: 0, last: 9 });
  });

  it("an empty list shows no rows", () => {
    expect(visibleRows(0, scrollGeometry(0, ROW, VIEW), ROW, VIEW, 0).last).toBe(-1);
  });
});
