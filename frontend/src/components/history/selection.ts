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

/** A plain click on a row of a multi-selection narrows the selection to that row. */
export function selectionForClick(id: string, selected: string[], mods: Omit<PressModifiers, "button">): SelectionChange | null {
  if (mods.shiftKey || mods.ctrlKey || mods.metaKey) return null;
  return selected.includes(id) && selected.length > 1 ? only(id) : null;
}
