// The page's keyboard shortcuts, acting wherever the focus is.
import { useEffect } from "react";
import { escape, fetchOrigin, openTerminal, splitSelectedCommit, toggleOptions, togglePalette, undoLastCommit } from "./paletteActions";

/** A text field, text area, select or editable content: there Ctrl+Shift+Z is the field's own redo. */
export function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) {
    return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file", "image"].includes(target.type);
  }
  return false;
}

export function handleShortcut(e: KeyboardEvent): void {
  // A key that a focused field, an open menu or a dialog already handled goes no further.
  if (e.defaultPrevented) return;
  const ctrl = e.ctrlKey;
  if (e.key === "Escape") {
    // In a text field Escape is the field's: typing a commit message never drops the selection.
    if (!isEditable(e.target)) escape();
    return;
  }
  if (e.key === "F2") {
    e.preventDefault();
    return splitSelectedCommit();
  }
  if (!ctrl) return;
  if (e.key === "'") {
    e.preventDefault();
    void openTerminal();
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

/** Set on the document element while the shortcuts listen: a tool driving the window presses them after it. */
export const SHORTCUTS_ATTRIBUTE = "data-shortcuts";

/**
 * Listens on the window after every element and document listener has had the key: the side
 * panel, the menus and the dialogs prevent the default of a key they took (an Escape that closed
 * them), and such a key never goes on to clear the commit selection.
 */
export function useGlobalShortcuts(): void {
  useEffect(() => {
    window.addEventListener("keydown", handleShortcut);
    document.documentElement.setAttribute(SHORTCUTS_ATTRIBUTE, "listening");
    return () => {
      window.removeEventListener("keydown", handleShortcut);
      document.documentElement.removeAttribute(SHORTCUTS_ATTRIBUTE);
    };
  }, []);
}
