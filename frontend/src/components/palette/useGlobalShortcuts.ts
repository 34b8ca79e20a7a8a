// The page's keyboard shortcuts, acting wherever the focus is.
import { useEffect } from "react";
import { escape, fetchOrigin, openTerminal, splitSelectedCommit, toggleOptions, togglePalette, undoLastCommit } from "./paletteActions";

/** A text field, text area, select or editable content: there Ctrl+Shift+Z is the field's own redo. */
function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) {
    return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file", "image"].includes(target.type);
  }
  return false;
}

export function handleShortcut(e: KeyboardEvent): void {
  const ctrl = e.ctrlKey;
  if (e.key === "Escape") return escape();
  if (e.key === "F2") {
    e.preventDefault();
    return splitSelectedCommit();
  }
  if (!ctrl) return;
  if (e.key === "'") {
    e.preventDefault();
    openTerminal();
  } else if (e.key === "p" && !e.shiftKey) {
    e.preventDefault();
    togglePalette();
  } else if (e.key === ",") {
    e.preventDefault();
    toggleOptions();
  } else if (e.key === "F" && e.shiftKey) {
    e.preventDefault();
    void fetchOrigin();
  } else if (e.key === "Z" && e.shiftKey) {
    if (isEditable(e.target)) return;
    e.preventDefault();
    void undoLastCommit();
  }
}

/**
 * Listens in the capture phase, before the side panel's own Escape listener on the document: an
 * Escape then closes the open panel once and never goes on to clear the commit selection.
 */
export function useGlobalShortcuts(): void {
  useEffect(() => {
    window.addEventListener("keydown", handleShortcut, { capture: true });
    return () => window.removeEventListener("keydown", handleShortcut, { capture: true });
  }, []);
}
