// The focus never drops to the page body because the control that held it went away (a failure
// box replaced by the list it failed to load, a dialog whose opener is gone, the empty state a
// repository replaced). Mounted once by the root, it watches where the focus is; when the element
// that had it leaves the page (or becomes disabled) and nothing else took the focus, the next
// sensible control gets it:
// 1. in the nearest container of the lost element that is still on the page, the control marked
//    `data-focus-fallback`, else its first control;
// 2. otherwise (the element lived in a dialog or menu that closed) the control that had the
//    focus before it that is still there: the one that opened the dialog or menu;
// 3. otherwise the main content of what is shown now (`mainContentTarget`), never a window
//    button of the title bar.
// Components that place the focus themselves (a dialog giving it back to its trigger) go first:
// the keeper acts only once the focus has been left on the body. What it remembers also tells a
// panel opened from a menu's entry which control opened that menu (`lastFocused`).
import { useEffect } from "react";

const CONTROL =
  'button:not([disabled]), [href], input:not([type="hidden"]):not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const HISTORY_SIZE = 8;

interface Focused {
  element: HTMLElement;
  /** Its containers when it took the focus, nearest first (a removed element loses them). */
  containers: HTMLElement[];
}

const usable = (el: Element): el is HTMLElement =>
  el instanceof HTMLElement && el.isConnected && !el.matches(":disabled") && el.closest("[hidden], [inert]") === null;

function firstControl(container: HTMLElement, except: HTMLElement): HTMLElement | null {
  const marked = [...container.querySelectorAll("[data-focus-fallback]")].find((el) => el !== except && usable(el));
  if (marked) return marked as HTMLElement;
  return ([...container.querySelectorAll(CONTROL)].find((el) => el !== except && usable(el)) as HTMLElement | undefined) ?? null;
}

/**
 * The main content of what the page shows now: in its `main` element (the title bar's window
 * buttons are outside it), the control marked `data-focus-fallback` (the open repository's
 * history list), else the first control; none inside `except` (a panel that is closing).
 */
function mainContentTarget(except: Element | null = null, doc: Document = document): HTMLElement | null {
  const main = doc.querySelector("main");
  if (!main) return null;
  const outside = (el: Element) => usable(el) && !(except?.contains(el) ?? false);
  const marked = [...main.querySelectorAll("[data-focus-fallback]")].find(outside);
  if (marked) return marked as HTMLElement;
  return ([...main.querySelectorAll(CONTROL)].find(outside) as HTMLElement | undefined) ?? null;
}

/**
 * The control the focus was last put on for want of anything better (the main content, after
 * what had the focus went away), while it still has it. It is where the focus waits, not a
 * choice of the user's: a panel opened now does not take it as its opener, and gives the focus
 * back to the main content as it is when the panel closes (the history list, once loaded, rather
 * than the control that stood first while it loaded).
 */
let placedForWant: HTMLElement | null = null;

/** Puts the focus on the main content (`mainContentTarget`), as a placement for want of a better one. */
export function focusMainContent(except: Element | null = null, doc: Document = document): void {
  const target = mainContentTarget(except, doc);
  if (!target) return;
  target.focus({ preventScroll: true });
  placedForWant = target;
}

/** True while `el` has the focus that `focusMainContent` put on it. */
export function isPlacedForWant(el: Element | null): boolean {
  return el !== null && el === placedForWant && el.ownerDocument.activeElement === el;
}

/** Gives the focus to what comes after `lost`, given the elements focused before it (oldest first). */
function focusSuccessor(lost: Focused, earlier: HTMLElement[], doc: Document): void {
  for (const container of lost.containers) {
    if (container === doc.body || container === doc.documentElement) break;
    if (!container.isConnected) continue;
    const found = firstControl(container, lost.element);
    if (found) return found.focus({ preventScroll: true });
  }
  for (let i = earlier.length - 1; i >= 0; i--) {
    if (earlier[i] !== lost.element && usable(earlier[i])) return earlier[i].focus({ preventScroll: true });
  }
  focusMainContent(lost.element, doc);
}

/** The elements focused last in each document the keeper runs in, oldest first. */
const histories = new WeakMap<Document, HTMLElement[]>();

/**
 * The element that had the focus most recently and is not passed over by `skip`, when it can
 * take the focus again; null when it cannot (it has gone), when there is none, or when the keeper
 * does not run in `doc`. A control focused before it is no answer: the user has moved on from it
 * (a window button Tab passed on the way to what went away).
 */
export function lastFocused(skip: (el: HTMLElement) => boolean, doc: Document = document): HTMLElement | null {
  const history = histories.get(doc) ?? [];
  for (let i = history.length - 1; i >= 0; i--) {
    if (skip(history[i])) continue;
    return usable(history[i]) ? history[i] : null;
  }
  return null;
}

/** Starts keeping the focus in `doc`; returns the stop. */
export function startFocusKeeper(doc: Document = document): () => void {
  const view = doc.defaultView ?? window;
  let current: Focused | null = null;
  let history: HTMLElement[] = [];
  let scheduled: number | null = null;

  const onBody = () => {
    const active = doc.activeElement;
    return active === null || active === doc.body || active === doc.documentElement;
  };
  const lost = () => current !== null && (!current.element.isConnected || current.element.matches(":disabled"));

  const settle = () => {
    scheduled = null;
    if (!onBody() || !current || !lost()) return;
    focusSuccessor(current, history.slice(0, -1), doc);
  };
  // A task later, after the components' own focus moves (a dialog's happens in a timer).
  const check = () => {
    if (scheduled !== null || !onBody() || !lost()) return;
    scheduled = view.setTimeout(settle, 0);
  };

  const onFocusIn = (e: FocusEvent) => {
    const el = e.target;
    if (!(el instanceof HTMLElement) || el === doc.body) return;
    if (el !== placedForWant) placedForWant = null;
    const containers: HTMLElement[] = [];
    for (let p = el.parentElement; p; p = p.parentElement) containers.push(p);
    current = { element: el, containers };
    history = [...history.filter((h) => h !== el && h.isConnected), el].slice(-HISTORY_SIZE);
    histories.set(doc, history);
  };

  const observer = new view.MutationObserver(check);
  observer.observe(doc.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled"] });
  doc.addEventListener("focusin", onFocusIn);
  doc.addEventListener("focusout", check);
  return () => {
    histories.delete(doc);
    observer.disconnect();
    doc.removeEventListener("focusin", onFocusIn);
    doc.removeEventListener("focusout", check);
    if (scheduled !== null) view.clearTimeout(scheduled);
  };
}

export function useFocusKeeper(): void {
  useEffect(() => startFocusKeeper(), []);
}
