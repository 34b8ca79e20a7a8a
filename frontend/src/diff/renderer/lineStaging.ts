// What the gutter shows for one line or one change block, and which lines a gutter drag covers.
import type { FileStagingState, StagingAction } from "@/stores/staging";
import type { LineType } from "@/diff/lineMeta";

export type LineState = "Staged" | "Unstaged";
export type BlockState = "Staged" | "Unstaged" | "PartiallyStaged";

export interface StagingDrag {
  action: StagingAction;
  startIndex: number;
  currentIndex: number;
}

export const isStageable = (type: LineType | string | undefined) => type === "Addition" || type === "Deletion";

export function lineStagingState(file: FileStagingState | undefined, type: LineType | string | undefined, canonicalIndex: number): LineState {
  if (!file || !isStageable(type)) return "Unstaged";
  switch (file.state) {
    case "Staged":
      return "Staged";
    case "PartiallyStaged":
      return file.stagedLines.has(canonicalIndex) ? "Staged" : "Unstaged";
    default:
      return "Unstaged";
  }
}

export function blockStagingState(file: FileStagingState | undefined, blockIndex: number, blockLength: number): BlockState {
  if (!file) return "Unstaged";
  if (file.state === "PartiallyStaged") {
    const staged = file.stagedLineCountsByBlock.get(blockIndex) ?? 0;
    if (staged === 0) return "Unstaged";
    return staged >= blockLength ? "Staged" : "PartiallyStaged";
  }
  return file.state;
}

export const blockToggleAction = (state: BlockState): StagingAction => (state === "Staged" ? "Unstage" : "Stage");

export const dragStartAction = (state: LineState): StagingAction => (state === "Staged" ? "Unstage" : "Stage");

/** The state a stageable row shows: while a drag covers it, the drag's result. */
export function shownLineState(state: LineState, rowIndex: number, drag: StagingDrag | null): LineState {
  if (!drag) return state;
  const lo = Math.min(drag.startIndex, drag.currentIndex);
  const hi = Math.max(drag.startIndex, drag.currentIndex);
  if (rowIndex < lo || rowIndex > hi) return state;
  return drag.action === "Stage" ? "Staged" : "Unstaged";
}

export interface RowSource {
  getLineMeta(index: number): { l_type: LineType | undefined; c_idx: number } | null;
}

/** Canonical indexes of the stageable rows between the drag's two rows, from the lower row up. */
export function dragCanonicalIndexes(doc: RowSource, drag: StagingDrag): number[] {
  const lo = Math.min(drag.startIndex, drag.currentIndex);
  const hi = Math.max(drag.startIndex, drag.currentIndex);
  const out: number[] = [];
  for (let row = lo; row <= hi; row++) {
    const meta = doc.getLineMeta(row);
    if (meta && isStageable(meta.l_type)) out.push(meta.c_idx);
  }
  return out;
}
