// The renderer's own mouse selection over row texts, and Ctrl+C.
import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import type { DiffTextDocument } from "@/diff/DiffTextDocument";
import { copyText } from "@/components/notifications/clipboard";
import { samePosition, selectionText, type TextPosition, type TextSelection } from "./textSelection";

/** Caret offset (UTF-16 units over every text node of `element`) under the point, or null. */
export function caretOffsetAtPoint(element: HTMLElement, x: number, y: number): number | null {
  const d = element.ownerDocument as Document & {
    caretPositionFromPoint?: (x: number, y: number) => { offsetNode: Node; offset: number } | null;
  };
  let node: Node | null = null;
  let offset = 0;
  if (typeof d.caretPositionFromPoint === "function") {
    const p = d.caretPositionFromPoint(x, y);
    if (p) ({ offsetNode: node, offset } = p);
  } else if (typeof d.caretRangeFromPoint === "function") {
    const r = d.caretRangeFromPoint(x, y);
    if (r) ({ startContainer: node, startOffset: offset } = r);
  }
  if (!node || !element.contains(node)) return null;
  if (node.nodeType !== Node.TEXT_NODE) {
    // A position between children: count the text of the children before it.
    let count = 0;
    const children = Array.from(node.childNodes).slice(0, offset);
    for (const c of children) count += c.textContent?.length ?? 0;
    node = node.childNodes[offset] ?? node;
    offset = 0;
    return textBefore(element, node) + count;
  }
  return textBefore(element, node) + offset;
}

function textBefore(element: HTMLElement, target: Node): number {
  const walker = element.ownerDocument.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  let count = 0;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n === target) return count;
    count += n.textContent?.length ?? 0;
  }
  return count;
}


/** Whether `target` (a text field) or the page holds a selection of its own. */
function hasOwnTextSelection(target: EventTarget | null): boolean {
  if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) {
    try {
      if (target.selectionStart !== null && target.selectionStart !== target.selectionEnd) return true;
    } catch {
      // Inputs without a text selection (checkboxes, buttons) throw here.
    }
  }
  const selection = typeof window.getSelection === "function" ? window.getSelection() : null;
  return !!selection && !selection.isCollapsed && selection.toString() !== "";
}

export function useDiffTextSelection(doc: DiffTextDocument) {
  const [committed, setCommitted] = useState<TextSelection | null>(null);
  const [drag, setDrag] = useState<{ anchor: TextPosition; current: TextPosition } | null>(null);
  const dragRef = useRef(drag);
  dragRef.current = drag;
  const shown = drag ? { start: drag.anchor, end: drag.current } : committed;
  const shownRef = useRef(shown);
  shownRef.current = shown;

  const [seenDoc, setSeenDoc] = useState(doc);
  if (seenDoc !== doc) {
    setSeenDoc(doc);
    setCommitted(null);
    setDrag(null);
  }

  const pressText = useCallback((event: ReactMouseEvent, row: number, textElement: HTMLElement) => {
    if (event.button !== 0) return;
    const offset = caretOffsetAtPoint(textElement, event.clientX, event.clientY);
    if (offset === null) return;
    event.preventDefault();
    setCommitted(null);
    setDrag({ anchor: { line: row, char: offset }, current: { line: row, char: offset } });
  }, []);

  const moveOverText = useCallback((event: ReactMouseEvent, row: number, textElement: HTMLElement) => {
    const current = dragRef.current;
    if (!current) return;
    const offset = caretOffsetAtPoint(textElement, event.clientX, event.clientY);
    if (offset === null) return;
    if (current.current.line === row && current.current.char === offset) return;
    setDrag({ anchor: current.anchor, current: { line: row, char: offset } });
  }, []);

  useEffect(() => {
    if (!drag) return;
    const release = () => {
      const d = dragRef.current;
      setDrag(null);
      if (d && !samePosition(d.anchor, d.current)) setCommitted({ start: d.anchor, end: d.current });
    };
    window.addEventListener("mouseup", release);
    return () => window.removeEventListener("mouseup", release);
  }, [drag !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "c") return;
      // Text the user selected elsewhere (the commit box, a field, any page text) is theirs to copy.
      if (event.defaultPrevented || hasOwnTextSelection(event.target)) return;
      const sel = shownRef.current;
      if (!sel) return;
      const text = selectionText(doc, sel);
      if (!text) return;
      event.preventDefault();
      void copyText(text);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [doc]);

  return { selection: shown, pressText, moveOverText };
}
