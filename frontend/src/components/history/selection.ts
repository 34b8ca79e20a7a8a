// How a press or a click on a commit row changes the selection of its pane.

export interface PressModifiers {
  button: number;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

export interface PaneSelection {
  /** The pane's selected ids, in the order they were added. */
  selected: string[];
  anchor: string | null;
  /** The ids the pane shows, in list order. */
  shownIds: string[];
}

/** A new selection for the pane; `anchor` undefined leaves the anchor where it is. */
export interface SelectionChange {
  ids: string[];
  keepOther: boolean;
  anchor?: string;
}

const only = (id: string): SelectionChange => ({ ids: [id], keepOther: false, anchor: id });

/** The change a press on row `id` makes, or null for none. */
export function selectionForPress(id: string, pane: PaneSelection, mods: PressModifiers): SelectionChange | null {
  const isSelected = pane.selected.includes(id);
  if (mods.button === 2) return isSelected ? null : only(id);
  if (mods.shiftKey) {
    const from = pane.anchor === null ? -1 : pane.shownIds.indexOf(pane.anchor);
    const to = pane.shownIds.indexOf(id);
    if (from < 0 || to < 0) return only(id);
    return { ids: pane.shownIds.slice(Math.min(from, to), Math.max(from, to) + 1), keepOther: false };
  }
  if (mods.ctrlKey || mods.metaKey) {
    const ids = isSelected ? pane.selected.filter((s) => s !== id) : [...pane.selected, id];
    const anchor = ids.length === 1 || pane.anchor === null ? id : undefined;
    return { ids, keepOther: true, anchor };
  }
  return isSelected ? null : only(id);
}

/** The selection after a key in a focused pane, and the row that the keys go on from. */
export interface KeyMove {
  change: SelectionChange;
  cursor: string;
}

/**
 * How a key moves the selection of a focused pane, as in any list: Up and Down by a row, Page Up
 * and Page Down by `pageRows`, Home and End to the first and last shown row; with Shift the
 * selection reaches from the anchor to that row. `current` is the row the keys last went to (or
 * null: then the first key goes to the first row). Null for a key that does not move.
 */
export function selectionForKey(key: string, shiftKey: boolean, pane: PaneSelection, current: string | null, pageRows: number): KeyMove | null {
  const ids = pane.shownIds;
  if (ids.length === 0) return null;
  const at = current === null ? -1 : ids.indexOf(current);
  const steps: Record<string, number> = { ArrowDown: 1, ArrowUp: -1, PageDown: pageRows, PageUp: -pageRows };
  let next: number;
  if (key === "Home") next = 0;
  else if (key === "End") next = ids.length - 1;
  else if (key in steps) next = at < 0 ? 0 : at + steps[key];
  else return null;
  next = Math.max(0, Math.min(ids.length - 1, next));
  const cursor = ids[next];
  if (!shiftKey) return { change: only(cursor), cursor };
  const anchorAt = pane.anchor === null ? -1 : ids.indexOf(pane.anchor);
  const from = anchorAt >= 0 ? anchorAt : at >= 0 ? at : next;
  const ids2 = ids.slice(Math.min(from, next), Math.max(from, next) + 1);
  return { change: { ids: ids2, keepOther: false, anchor: anchorAt >= 0 ? undefined : ids[from] }, cursor };
}

/** A plain click on a row of a multi-selection narrows the selection to that row. */
export function selectionForClick(id: string, selected: string[], mods: Omit<PressModifiers, "button">): SelectionChange | null {
  if (mods.shiftKey || mods.ctrlKey || mods.metaKey) return null;
  return selected.includes(id) && selected.length > 1 ? only(id) : null;
}
