import { describe, expect, it } from "vitest";
import { buildDocument } from "@/test-utils/diffFixtures";
import type { FileStagingState } from "@/stores/staging";
import {
  autoscrollDirection,
  autoscrollStep,
  documentHeight,
  maxScrollTop,
  keyScroll,
  rowWindow,
  windowShift,
} from "./geometry";
import { languageForPath } from "./languageForPath";
import { blockStagingState, dragCanonicalIndexes, lineStagingState, shownLineState } from "./lineStaging";
import { lineSelectionRange, normalizeSelection, selectionText } from "./textSelection";
import { splitTokensAtRange, tokenizeLine } from "./tokens";
import { cutLength, visibleHighlight } from "./DiffLine";

describe("virtual window arithmetic", () => {
  it.each([
    // lines, scroll, viewport height -> window
    [1000, 0, 210, { start: 0, end: 20 }],
    [1000, 2100, 210, { start: 90, end: 120 }],
    [1000, 2110, 210, { start: 90, end: 120 }], // inside row 100: first visible is still 100
    [1000, 999_999, 210, { start: 980, end: 1000 }], // clamped to the nominal end
    [1000, -50, 210, { start: 0, end: 20 }],
    [5, 0, 400, { start: 0, end: 5 }],
    [0, 0, 400, { start: 0, end: 0 }],
    [50_000, 50_000 * 21 - 420, 420, { start: 49_970, end: 50_000 }],
  ])("%i lines at %i px in a %i px view render %o", (lines, scroll, height, expected) => {
    expect(rowWindow(lines, scroll, height)).toEqual(expected);
  });

  it("replaces the window's nominal height by its measurement", () => {
    const win = { start: 90, end: 120 };
    expect(documentHeight(1000, win, null)).toBe(21_000);
    // Three wrapped rows made the window 63 px taller.
    expect(documentHeight(1000, win, 30 * 21 + 63)).toBe(21_063);
    expect(maxScrollTop(21_063, 500)).toBe(20_563);
    expect(maxScrollTop(100, 500)).toBe(0);
  });

  it("shifts the window block by the drawn position less the rows above it", () => {
    expect(windowShift(2110, 20_000, 90)).toBe(2110 - 90 * 21);
    expect(windowShift(30_000, 20_000, 90)).toBe(20_000 - 90 * 21); // drawn position is clamped
  });

  it.each([
    ["ArrowDown", 100, 121],
    ["ArrowUp", 10, 0],
    ["PageDown", 0, 500 - 21],
    [" ", 0, 500 - 21],
    ["PageUp", 1000, 1000 - 479],
    ["Home", 5000, 0],
    ["End", 0, 20_000],
    ["PageDown", 19_900, 20_000],
    ["a", 100, null],
  ])("%j at %i px in a 500 px view scrolls to %s", (key, from, to) => {
    expect(keyScroll(key, from, 20_000, 500)).toBe(to);
  });

  it.each([
    [0, 0, "none"],
    [20, 0, "none"],
    [-20, 0, "none"],
    [21, 3000 * (1 / 1980) ** 2, "down"],
    [-1010, -3000 * (990 / 1980) ** 2, "up"],
    [2000, 3000, "down"],
    [5000, 3000, "down"],
  ])("autoscroll %i px from the origin moves %f px per frame (%s)", (d, step, dir) => {
    expect(autoscrollStep(d)).toBeCloseTo(step);
    expect(autoscrollDirection(d)).toBe(dir);
  });
});

describe("languageForPath", () => {
  it.each([
    ["Dockerfile.dev", "docker"],
    ["build/Dockerfile", "docker"],
    ["Makefile", "makefile"],
    ["GNUmakefile", "makefile"],
    ["archive.TAR", "plain"],
    ["src/Main.RS", "rust"],
    ["a\\b\\c.tsx", "tsx"],
    [".gitignore", "git"],
    ["schema.gql", "graphql"],
    ["README", "plain"],
    ["x.hpp", "cpp"],
    ["x.h", "c"],
  ])("%s -> %s", (path, language) => expect(languageForPath(path)).toBe(language));
});

describe("splitTokensAtRange", () => {
  const text = "const value = 42;";
  const tokens = tokenizeLine(text, "javascript");

  it("colours by the grammar and leaves unknown languages as one plain token", () => {
    expect(tokens.length).toBeGreaterThan(3);
    expect(tokens.map((t) => t.content).join("")).toBe(text);
    expect(tokenizeLine(text, "docker")).toEqual([{ content: text, types: ["plain"] }]);
  });

  it("cuts at the highlight and the selection; selection and highlight are marked apart", () => {
    const segs = splitTokensAtRange(tokens, { start: 6, end: 11 }, { start: 9, end: 15 });
    expect(segs.map((s) => s.content).join("")).toBe(text);
    const at = (i: number) => {
      let off = 0;
      for (const s of segs) {
        if (i < off + s.content.length) return s;
        off += s.content.length;
      }
      throw new Error("past end");
    };
    expect(at(6)).toMatchObject({ highlighted: true, selected: false });
    expect(at(9)).toMatchObject({ highlighted: true, selected: true });
    expect(at(12)).toMatchObject({ highlighted: false, selected: true });
    expect(at(16)).toMatchObject({ highlighted: false, selected: false });
  });
});

describe("long lines and highlights", () => {
  it("cuts at 3,000 units, never inside a surrogate pair", () => {
    expect(cutLength("x".repeat(3001))).toBe(3000);
    expect(cutLength("x".repeat(2999) + "\u{1F600}" + "y")).toBe(2999);
    expect(cutLength("short")).toBe(5);
  });

  it.each([
    [{ start: 2, end: 5 }, 10, 10, { start: 2, end: 5 }],
    [{ start: 2, end: 11 }, 10, 10, null], // end past the line: ignored
    [{ start: 5, end: 5 }, 10, 10, null],
    [{ start: 3500, end: 3600 }, 4000, 3000, null], // inside the cut part
    [{ start: 2990, end: 3600 }, 4000, 3000, { start: 2990, end: 3000 }],
  ])("highlight %o on a line of %i shown as %i -> %o", (range, full, shown, expected) => {
    expect(visibleHighlight(range, full, shown)).toEqual(expected);
  });

  it.each([
    ["abcdef", [2, 11], null], // ends past the line: ignored, not cut to the line
    ["abcdef", [2, 7], null],
    ["abcdef", [2, 6], { start: 2, end: 6 }],
    ["a\u{1F600}cdef", [1, 6], { start: 1, end: 7 }], // the emoji is one code point, two units
    ["a\u{1F600}cdef", [1, 7], null],
  ])("a line %s highlighted at code points %o is drawn with %o", (text, hl, expected) => {
    // What the renderer draws: the document's range, then the cut of the shown text.
    const doc = buildDocument([{ text, type: 1, c_idx: 0, hl: hl as [number, number] }]);
    const content = doc.getLineContent(0);
    expect(visibleHighlight(doc.getHighlightRange(0), content.length, cutLength(content))).toEqual(expected);
  });

  it("reads highlights counted in code points as string offsets (an emoji before them)", () => {
    // "😀ab" + "cd": the back end highlights code points 1..3 = "ab".
    const doc = buildDocument([{ text: "\u{1F600}abcd", type: 1, c_idx: 0, hl: [1, 3] }]);
    const range = doc.getHighlightRange(0)!;
    expect(doc.getLineContent(0).slice(range.start, range.end)).toBe("ab");
  });
});

describe("gutter staging states", () => {
  const partial: FileStagingState = {
    state: "PartiallyStaged",
    stagedLines: new Set([1, 2]),
    stagedLineCountsByBlock: new Map([[0, 2]]),
  };

  it.each([
    [undefined, "Addition", 1, "Unstaged"],
    [{ state: "Staged" } as FileStagingState, "Addition", 1, "Staged"],
    [{ state: "Staged" } as FileStagingState, "Context", 1, "Unstaged"],
    [{ state: "Unstaged" } as FileStagingState, "Deletion", 1, "Unstaged"],
    [partial, "Deletion", 2, "Staged"],
    [partial, "Addition", 3, "Unstaged"],
  ])("line state of %o, %s %i is %s", (file, type, idx, expected) => {
    expect(lineStagingState(file, type, idx)).toBe(expected);
  });

  it("compares a block's staged count with its length", () => {
    expect(blockStagingState(partial, 0, 2)).toBe("Staged");
    expect(blockStagingState(partial, 0, 3)).toBe("PartiallyStaged");
    expect(blockStagingState(partial, 1, 3)).toBe("Unstaged");
    expect(blockStagingState({ state: "Staged" }, 4, 3)).toBe("Staged");
    expect(blockStagingState(undefined, 0, 3)).toBe("Unstaged");
  });

  it("shows a drag's result only on rows inside its range", () => {
    const drag = { action: "Unstage" as const, startIndex: 5, currentIndex: 2 };
    expect(shownLineState("Staged", 2, drag)).toBe("Unstaged");
    expect(shownLineState("Staged", 6, drag)).toBe("Staged");
    expect(shownLineState("Unstaged", 3, { ...drag, action: "Stage" })).toBe("Staged");
  });

  it("a drag covers the stageable rows of its range from the lower row up, skipping context and headers", () => {
    const doc = buildDocument([
      { text: "@@ -1,3 +1,3 @@", type: 3 },
      { text: "a", type: 2, c_idx: 0 },
      { text: "ctx", type: 0 },
      { text: "b", type: 1, c_idx: 1 },
      { text: "c", type: 1, c_idx: 2 },
    ]);
    expect(dragCanonicalIndexes(doc, { action: "Stage", startIndex: 4, currentIndex: 0 })).toEqual([0, 1, 2]);
    expect(dragCanonicalIndexes(doc, { action: "Stage", startIndex: 3, currentIndex: 3 })).toEqual([1]);
  });
});

describe("text selection and copy", () => {
  const doc = buildDocument([
    { text: "\u{1F600} héllo", type: 0 },
    { text: "@@ -1 +1 @@", type: 3 },
    { text: "wörld", type: 1, c_idx: 0 },
  ]);

  it("normalises either direction and clips each line's part", () => {
    const sel = { start: { line: 2, char: 2 }, end: { line: 0, char: 3 } };
    expect(normalizeSelection(sel)).toEqual({ start: { line: 0, char: 3 }, end: { line: 2, char: 2 } });
    expect(lineSelectionRange(sel, 0, 9)).toEqual({ start: 3, end: 9 });
    expect(lineSelectionRange(sel, 1, 11)).toEqual({ start: 0, end: 11 });
    expect(lineSelectionRange(sel, 2, 5)).toEqual({ start: 0, end: 2 });
    expect(lineSelectionRange(sel, 3, 5)).toBeNull();
    expect(lineSelectionRange({ start: { line: 0, char: 4 }, end: { line: 0, char: 4 } }, 0, 9)).toBeNull();
  });

  it("copies the characters after an emoji, not bytes shifted by it", () => {
    // "😀" is two UTF-16 units: chars 3..8 are "héllo".
    expect(selectionText(doc, { start: { line: 0, char: 3 }, end: { line: 0, char: 8 } })).toBe("héllo");
    expect(selectionText(doc, { start: { line: 0, char: 0 }, end: { line: 0, char: 2 } })).toBe("\u{1F600}");
  });

  it("joins lines with newlines and copies a hunk header it spans", () => {
    expect(selectionText(doc, { start: { line: 2, char: 3 }, end: { line: 0, char: 5 } })).toBe("llo\n@@ -1 +1 @@\nwör");
  });
});
