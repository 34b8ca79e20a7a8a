// Focus of what opens over or beside the page: a panel or editor that opens takes the focus,
// and when it closes gives it back to what had it before (the element that opened it).
import { useLayoutEffect, type RefObject } from "react";
import { focusMainContent, isPlacedForWant, lastFocused } from "./focusKeeper";

const TEXT_FIELD = 'input:not([type="hidden"]):not([disabled]), textarea:not([disabled])';
const CONTROL =
  'button:not([disabled]), [href], input:not([type="hidden"]):not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Where the focus goes in what opens: an element marked `data-autofocus`, else the first text field, else the first control. */
export function initialFocusTarget(container: HTMLElement): HTMLElement | null {
  return (
    container.querySelector<HTMLElement>("[data-autofocus]") ??
    container.querySelector<HTMLElement>(TEXT_FIELD) ??
    container.querySelector<HTMLElement>(CONTROL)
  );
}

const MENU = '[role="menu"]';

/**
 * The control that opens `container`: the focused element, unless the focus is in a menu (which
 * closes once its entry has run) or on nothing (a menu that has just closed); then the control
 * that had the focus before, outside menus: the menu's button. None when the focus only waits
 * where it was put for want of a better place (`isPlacedForWant`).
 */
function openerOf(container: HTMLElement): HTMLElement | null {
  const passing = (el: Element) => el === document.body || container.contains(el) || el.closest(MENU) !== null;
  const active = document.activeElement;
  if (isPlacedForWant(active)) return null;
  if (active instanceof HTMLElement && !passing(active)) return active;
  return lastFocused(passing);
}

/**
 * The focus a panel took as a menu's entry opened it. The menu, still open then, keeps the focus
 * inside itself until it closes; so the panel's focus is placed again as the menu closes.
 */
let placedFromMenu: HTMLElement | null = null;

/**
 * A closing menu's focus: back to its button, unless the chosen entry has put the focus somewhere
 * (an editor, panel or guard that opened): that stays. For the menus' `onCloseAutoFocus`.
 */
export function keepPlacedFocus(event: Event): void {
  const placed = placedFromMenu;
  placedFromMenu = null;
  if (placed?.isConnected) {
    event.preventDefault();
    placed.focus();
    return;
  }
  const now = document.activeElement;
  if (now && now !== document.body) event.preventDefault();
}

/**
 * While `open`, the focus belongs inside `containerRef`: it moves to `pick(container)` as it
 * opens. When it closes (or unmounts), the element that had the focus before gets it back,
 * unless the focus has meanwhile gone somewhere else on purpose (outside the container). When
 * that element has gone (the empty state's button, replaced by the repository the panel opened),
 * the main content of what is shown now gets it.
 */
export function useFocusWhileOpen(
  open: boolean,
  containerRef: RefObject<HTMLElement | null>,
  pick: (container: HTMLElement) => HTMLElement | null = initialFocusTarget,
): void {
  useLayoutEffect(() => {
    const container = containerRef.current;
    if (!open || !container) return;
    const opener = openerOf(container);
    const fromMenu = document.activeElement?.closest(MENU) != null;
    const target = pick(container);
    target?.focus();
    if (fromMenu && target) placedFromMenu = target;
    return () => {
      if (placedFromMenu === target) placedFromMenu = null;
      const now = document.activeElement;
      const lost = !now || now === document.body || container.contains(now);
      if (!lost) return;
      if (opener?.isConnected) opener.focus({ preventScroll: true });
      else focusMainContent(container);
    };
    // The container and the choice are fixed while open.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
}
