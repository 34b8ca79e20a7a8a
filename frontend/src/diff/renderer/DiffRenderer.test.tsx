/// <reference types="node" />
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readFileSync } from "node:fs";
import path from "node:path";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { buildDocument } from "@/test-utils/diffFixtures";
import { resetStores } from "@/test-utils/resetStores";
import { muteConsole } from "@/test-utils/muteConsole";
import { useUiStore } from "@/stores/uiStore";
import { useStagingBasisStore } from "@/stores/stagingBasis";
import type { ChangedFile } from "@/types/contracts";
import { DiffRenderer } from "./DiffRenderer";

const PATH = "notes.txt";
const file = (path = PATH): ChangedFile => ({
  path,
  old_path: null,
  change_type: "Modified",
  content_hash: "h1",
  conflict_status: { status: "Unconflicted" },
  before_size_bytes: 1,
  after_size_bytes: 1,
  is_submodule: false,
});

// @@ header, two deleted, a context line, three added: blocks [0,2) and [2,5).
const doc = () =>
  buildDocument(
    [
      { text: "@@ -1,3 +1,4 @@", type: 3 },
      { text: "old one", type: 2, c_idx: 0, old_ln: 1 },
      { text: "old two", type: 2, c_idx: 1, old_ln: 2 },
      { text: "same", type: 0, old_ln: 3, new_ln: 1 },
      { text: "\u{1F600} new one", type: 1, c_idx: 2, new_ln: 2 },
      { text: "new two", type: 1, c_idx: 3, new_ln: 3 },
      { text: "new three", type: 1, c_idx: 4, new_ln: 4 },
    ],
    { blocks: [{ start_canonical_index: 0, length: 2 }, { start_canonical_index: 2, length: 3 }] },
  );

const stagingOf = () => useUiStore.getState().stagingStateByFile.get(PATH);
const row = (kind: string, attr: "data-old-line" | "data-new-line", n: number) =>
  document.querySelector(`[data-line-kind="${kind}"][${attr}="${n}"]`) as HTMLElement;
const gutter = (r: HTMLElement) => r.querySelector('[role="checkbox"]') as HTMLElement;

beforeEach(() => {
  resetStores();
  useStagingBasisStore.setState({ basisByPath: new Map() });
  useUiStore.getState().setNewWorkspaceFileList([file()]);
});
afterEach(() => vi.restoreAllMocks());

describe("DiffRenderer staging gutter", () => {
  it("a click toggles one line and records what the choice was made on", () => {
    const d = doc();
    render(<DiffRenderer document={d} isInteractive filePath={PATH} stagingBasis={{ headOid: "a", contentHash: "h1" }} />);
    const line = row("added", "data-new-line", 3);
    fireEvent.mouseDown(gutter(line), { button: 0 });
    fireEvent.mouseUp(window);
    const st = stagingOf();
    expect(st?.state).toBe("PartiallyStaged");
    expect(st?.state === "PartiallyStaged" && [...st.stagedLines]).toEqual([3]);
    expect(gutter(row("added", "data-new-line", 3))).toHaveAttribute("aria-checked", "true");
    expect(useStagingBasisStore.getState().basisByPath.get(PATH)).toEqual({ headOid: "a", contentHash: "h1" });
    // A second click takes it back out.
    fireEvent.mouseDown(gutter(row("added", "data-new-line", 3)), { button: 0 });
    fireEvent.mouseUp(window);
    expect(stagingOf()).toEqual({ state: "Unstaged" });
  });

  it("a drag from a staged line over context rows unstages every stageable line of the range", () => {
    useUiStore.getState().setFilesStagingState([PATH], "Stage");
    render(<DiffRenderer document={doc()} isInteractive filePath={PATH} />);
    fireEvent.mouseDown(gutter(row("removed", "data-old-line", 2)), { button: 0 });
    fireEvent.mouseEnter(row("context", "data-old-line", 3));
    fireEvent.mouseEnter(row("added", "data-new-line", 3));
    // While dragging the covered rows show the result.
    expect(gutter(row("added", "data-new-line", 2))).toHaveAttribute("aria-checked", "false");
    expect(useUiStore.getState().stagedFiles.has(PATH)).toBe(true);
    const changes = vi.fn();
    const stop = useUiStore.subscribe((next, prev) => next.stagingStateByFile !== prev.stagingStateByFile && changes());
    fireEvent.mouseUp(window);
    stop();
    const st = stagingOf();
    expect(st?.state === "PartiallyStaged" && [...st.stagedLines].sort()).toEqual([0, 4]);
    // The whole drag is one change of the store, not one per line.
    expect(changes).toHaveBeenCalledTimes(1);
  });

  it("the block bar stages the rest of a partially staged block, then unstages the whole block", () => {
    render(<DiffRenderer document={doc()} isInteractive filePath={PATH} />);
    fireEvent.mouseDown(gutter(row("added", "data-new-line", 2)), { button: 0 });
    fireEvent.mouseUp(window);
    const bar = () => row("added", "data-new-line", 3).querySelector('[role="button"]') as HTMLElement;
    expect(bar()).toHaveAccessibleName("Stage change block");
    fireEvent.mouseDown(bar(), { button: 0 });
    const st = stagingOf();
    expect(st?.state === "PartiallyStaged" && [...st.stagedLines].sort()).toEqual([2, 3, 4]);
    expect(bar()).toHaveAccessibleName("Unstage change block");
    fireEvent.mouseDown(bar(), { button: 0 });
    expect(stagingOf()).toEqual({ state: "Unstaged" });
  });

  it("by keyboard: a focused gutter toggles its line with Space, a block's bar (one Tab stop per block) with Enter", () => {
    render(<DiffRenderer document={doc()} isInteractive filePath={PATH} stagingBasis={{ headOid: "a", contentHash: "h1" }} />);
    const line = gutter(row("added", "data-new-line", 3));
    expect(line.tabIndex).toBe(0);
    line.focus();
    fireEvent.keyDown(line, { key: " " });
    const st = stagingOf();
    expect(st?.state === "PartiallyStaged" && [...st.stagedLines]).toEqual([3]);
    expect(useStagingBasisStore.getState().basisByPath.get(PATH)).toEqual({ headOid: "a", contentHash: "h1" });
    // Space on a gutter does not also scroll the view.
    expect(screen.getByRole("document", { name: "Diff" }).scrollTop).toBe(0);
    const bars = [...document.querySelectorAll('[role="button"][aria-label$="change block"]')] as HTMLElement[];
    expect(bars.map((b) => b.tabIndex)).toEqual([0, -1, 0, -1, -1]);
    fireEvent.keyDown(bars[2], { key: "Enter" });
    const after = stagingOf();
    expect(after?.state === "PartiallyStaged" && [...after.stagedLines].sort()).toEqual([2, 3, 4]);
    fireEvent.keyDown(gutter(row("added", "data-new-line", 3)), { key: " " });
    const last = stagingOf();
    expect(last?.state === "PartiallyStaged" && [...last.stagedLines].sort()).toEqual([2, 4]);
  });

  it("has no staging controls when not interactive", () => {
    render(<DiffRenderer document={doc()} isInteractive={false} filePath={PATH} />);
    expect(screen.queryAllByRole("checkbox")).toHaveLength(0);
    expect(screen.queryAllByRole("button", { name: /change block/ })).toHaveLength(0);
  });
});

describe("DiffRenderer window and scrolling", () => {
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(210);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
  });

  const big = (n: number) => buildDocument(Array.from({ length: n }, (_, i) => ({ text: `line ${i}`, type: 0, old_ln: i + 1, new_ln: i + 1 })));

  const scrollTo = (view: HTMLElement, top: number) => {
    view.scrollTop = top;
    fireEvent.scroll(view);
  };

  it("builds only the visible rows and ten on each side; the view's own scrolling moves the window to the last line", () => {
    render(<DiffRenderer document={big(29_758)} isInteractive={false} filePath="a.txt" />);
    const view = screen.getByRole("document", { name: "Diff" });
    expect(view.querySelectorAll("[data-line-kind]")).toHaveLength(20);
    // The scrolled content is as high as every line: the scrollbar and the wheel cover the whole diff.
    expect(view).toHaveAttribute("data-scroll-height", String(29_758 * 21));
    scrollTo(view, 2100);
    expect(view).toHaveAttribute("data-window-start", "90");
    expect(view.querySelectorAll("[data-line-kind]")).toHaveLength(30);
    scrollTo(view, 29_758 * 21 - 210);
    expect(view).toHaveAttribute("data-window-end", "29758");
    expect(view.querySelector('[data-new-line="29758"]')).not.toBeNull();
  });

  it("takes the focus and scrolls by keys: End reaches the last line, Home the first, Page Down a page", () => {
    render(<DiffRenderer document={big(29_758)} isInteractive={false} filePath="a.txt" />);
    const view = screen.getByRole("document", { name: "Diff" });
    expect(view.tabIndex).toBe(0);
    view.focus();
    fireEvent.keyDown(view, { key: "End" });
    expect(view.scrollTop).toBe(29_758 * 21 - 210);
    fireEvent.scroll(view);
    expect(view.querySelector('[data-new-line="29758"]')).not.toBeNull();
    fireEvent.keyDown(view, { key: "Home" });
    fireEvent.scroll(view);
    expect(view).toHaveAttribute("data-window-start", "0");
    fireEvent.keyDown(view, { key: "PageDown" });
    expect(view.scrollTop).toBe(210 - 21);
  });

  it("End stays at the end when the last rows measure taller than estimated (wrapped lines)", () => {
    // The lines of the last thousand wrap once: there the rendered window measures 42 px a row.
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const rows = [...this.querySelectorAll<HTMLElement>(":scope > [data-line-kind]")];
      const height = rows.reduce((sum, row) => sum + (Number(row.dataset.lineIndex) >= 29_000 ? 42 : 21), 0);
      return { top: 0, bottom: height, height, left: 0, right: 800, width: 800, x: 0, y: 0, toJSON: () => ({}) };
    });
    render(<DiffRenderer document={big(30_000)} isInteractive={false} filePath="a.txt" />);
    const view = screen.getByRole("document", { name: "Diff" });
    view.focus();
    fireEvent.keyDown(view, { key: "End" });
    expect(view).toHaveAttribute("data-window-end", "30000");
    // The view's bottom is the content's bottom: the last row is in view, not 10 rows' growth above it.
    const start = Number(view.getAttribute("data-window-start"));
    expect(Number(view.getAttribute("data-scroll-height"))).toBe(start * 21 + (30_000 - start) * 42);
    expect(view.scrollTop + 210).toBe(Number(view.getAttribute("data-scroll-height")));
    // Scrolled up by the user, the view no longer follows the end.
    scrollTo(view, 21_000);
    expect(view.scrollTop).toBe(21_000);
  });

  it("a diff taller than an element may be still scrolls from its first line to its last", () => {
    // A preview of 100 decoded lines of a million-line diff: the rest render as blank rows.
    const preview = buildDocument(Array.from({ length: 100 }, (_, i) => ({ text: `line ${i}`, type: 0, old_ln: i + 1, new_ln: i + 1 })), { totalLines: 1_000_000 });
    render(<DiffRenderer document={preview} isInteractive={false} filePath="a.txt" />);
    const view = screen.getByRole("document", { name: "Diff" });
    const height = Number(view.getAttribute("data-scroll-height"));
    expect(height).toBeLessThan(1_000_000 * 21);
    scrollTo(view, (height - 210) / 2);
    expect(view).toHaveAttribute("data-window-start", String(Math.floor((1_000_000 - 10) / 2) - 10));
    scrollTo(view, height - 210);
    expect(view).toHaveAttribute("data-window-end", "1000000");
  });

  it("a new document (the full payload replacing the preview) returns to the top", () => {
    const { rerender } = render(<DiffRenderer document={big(1000)} isInteractive={false} filePath="a.txt" />);
    const view = screen.getByRole("document", { name: "Diff" });
    scrollTo(view, 5000);
    expect(view).not.toHaveAttribute("data-window-start", "0");
    rerender(<DiffRenderer document={big(1000)} isInteractive={false} filePath="a.txt" />);
    expect(view).toHaveAttribute("data-window-start", "0");
    expect(view.scrollTop).toBe(0);
  });

  it("shows a 3,001-character line cut with a button counting the hidden character", () => {
    render(<DiffRenderer document={buildDocument([{ text: "x".repeat(3001), type: 0 }])} isInteractive={false} filePath="a.txt" />);
    const button = screen.getByRole("button", { name: "Click to expand (+1 chars)" });
    fireEvent.click(button);
    expect(screen.getByRole("button", { name: "Click to collapse" })).toBeInTheDocument();
  });
});

describe("DiffRenderer copy", () => {
  /** Puts the caret at character clientX of the row whose index is clientY. */
  function stubCaret() {
    (document as unknown as { caretRangeFromPoint: unknown }).caretRangeFromPoint = (x: number, y: number) => {
      const text = document.querySelector(`[data-line-index="${y}"] [data-line-text]`)!;
      const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
      let left = x;
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const len = n.textContent!.length;
        if (left <= len) return { startContainer: n, startOffset: left };
        left -= len;
      }
      return null;
    };
  }
  afterEach(() => delete (document as unknown as { caretRangeFromPoint?: unknown }).caretRangeFromPoint);

  function selectAndCopy(from: [number, number], to: [number, number]) {
    const textOf = (r: number) => document.querySelector(`[data-line-index="${r}"] [data-line-text]`)!;
    fireEvent.mouseDown(textOf(from[0]), { button: 0, clientX: from[1], clientY: from[0] });
    fireEvent.mouseMove(textOf(to[0]), { clientX: to[1], clientY: to[0] });
    fireEvent.mouseUp(window);
    fireEvent.keyDown(window, { key: "c", ctrlKey: true });
  }

  it("copies the selected characters after an emoji across lines", async () => {
    stubCaret();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<DiffRenderer document={doc()} isInteractive filePath={PATH} />);
    selectAndCopy([4, 3], [5, 3]);
    expect(writeText).toHaveBeenCalledWith("new one\nnew");
    expect(document.querySelectorAll("[data-selected]").length).toBeGreaterThan(0);
  });

  it("Ctrl+C with text selected in a field copies that text, not the diff", () => {
    stubCaret();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(
      <>
        <DiffRenderer document={doc()} isInteractive filePath={PATH} />
        <textarea aria-label="Commit message" defaultValue="my commit title" />
      </>,
    );
    const textOf = (r: number) => document.querySelector(`[data-line-index="${r}"] [data-line-text]`)!;
    fireEvent.mouseDown(textOf(3), { button: 0, clientX: 0, clientY: 3 });
    fireEvent.mouseMove(textOf(3), { clientX: 4, clientY: 3 });
    fireEvent.mouseUp(window);
    const box = screen.getByRole("textbox", { name: "Commit message" }) as HTMLTextAreaElement;
    box.focus();
    box.setSelectionRange(3, 9);
    const event = new KeyboardEvent("keydown", { key: "c", ctrlKey: true, bubbles: true, cancelable: true });
    box.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
    expect(writeText).not.toHaveBeenCalled();
    // With the field's text unselected the diff selection is copied again.
    box.setSelectionRange(0, 0);
    fireEvent.keyDown(box, { key: "c", ctrlKey: true });
    expect(writeText).toHaveBeenCalledWith("same");
  });

  it("tells the user when the clipboard refuses", async () => {
    stubCaret();
    muteConsole("error", "warn");
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: vi.fn().mockRejectedValue(new Error("denied")) },
      configurable: true,
    });
    render(<DiffRenderer document={doc()} isInteractive filePath={PATH} />);
    selectAndCopy([3, 0], [3, 4]);
    await act(async () => {});
    expect(useUiStore.getState().notifications.map((n) => [n.message, n.variant])).toEqual([
      ["Failed to copy to clipboard: denied", "error"],
    ]);
  });
});

describe("DiffRenderer text", () => {
  it("is drawn in the style sheet's diff font, a Linux monospace font first", () => {
    const css = readFileSync(path.join(import.meta.dirname, "../../styles/index.css"), "utf8");
    const style = document.createElement("style");
    style.textContent = css.match(/\.diff-font\s*{[^}]*}/)![0];
    document.head.append(style);
    try {
      render(<DiffRenderer document={doc()} isInteractive={false} filePath={PATH} stagingBasis={null} />);
      const text = getComputedStyle(screen.getByRole("document", { name: "Diff" }));
      expect(text.fontFamily.split(",")[0].replace(/"/g, "").trim()).toBe("DejaVu Sans Mono");
      expect(text.fontSize).toBe("12px");
    } finally {
      style.remove();
    }
  });
});
