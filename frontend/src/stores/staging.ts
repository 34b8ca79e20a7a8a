// Line-level staging states of working-directory files and the rules that move between them.
import type { ChangeBlock } from "@/types/contracts";
import { LineSet } from "./lineSet";

export type FileStagingState =
  | { state: "Staged" }
  | { state: "Unstaged" }
  | { state: "PartiallyStaged"; stagedLines: ReadonlySet<number>; stagedLineCountsByBlock: ReadonlyMap<number, number> };

export interface StagingMetadata {
  sorted_change_blocks: ChangeBlock[];
  total_additions: number;
  total_deletions: number;
}

export type StagingAction = "Stage" | "Unstage";

interface Expanded {
  stagedLines: LineSet;
  counts: Map<number, number>;
}

/** Index of the change block holding `canonicalIndex`, or -1. */
export function findChangeBlock(blocks: ChangeBlock[], canonicalIndex: number): number {
  let lo = 0;
  let hi = blocks.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const b = blocks[mid];
    if (canonicalIndex < b.start_canonical_index) hi = mid - 1;
    else if (canonicalIndex > b.start_canonical_index + b.length - 1) lo = mid + 1;
    else return mid;
  }
  return -1;
}

/** The state as explicit lines; null for a state this code does not know. */
export function expandStagingState(state: FileStagingState, meta: StagingMetadata, caller: string): Expanded | null {
  switch (state.state) {
    case "Staged": {
      const blocks = meta.sorted_change_blocks;
      const counts = new Map<number, number>();
      blocks.forEach((b, i) => counts.set(i, b.length));
      return { stagedLines: LineSet.ofRanges(blocks.map((b) => ({ start: b.start_canonical_index, length: b.length }))), counts };
    }
    case "Unstaged":
      return { stagedLines: LineSet.empty(), counts: new Map() };
    case "PartiallyStaged":
      // One copy per gesture, of bytes rather than hash-set members.
      return { stagedLines: LineSet.from(state.stagedLines), counts: new Map(state.stagedLineCountsByBlock) };
    default:
      console.error(`Unknown staging state in ${caller}: ${(state as { state?: unknown }).state}`);
      return null;
  }
}

export function collapseStagingState(expanded: Expanded, meta: StagingMetadata): FileStagingState {
  const n = expanded.stagedLines.size;
  if (n === 0) return { state: "Unstaged" };
  if (n === meta.total_additions + meta.total_deletions) return { state: "Staged" };
  return { state: "PartiallyStaged", stagedLines: expanded.stagedLines, stagedLineCountsByBlock: expanded.counts };
}

/**
 * Applies one gesture's lines (a click or a gutter drag) to a file's state: the state is
 * expanded and collapsed once, however many lines the gesture covers. Lines outside every change
 * block are reported and skipped; null when none is in a block or the state is unknown.
 */
export function applyLines(
  path: string,
  state: FileStagingState,
  canonicalIndexes: Iterable<number>,
  action: StagingAction | string,
  meta: StagingMetadata,
): FileStagingState | null {
  let ex: Expanded | null | undefined;
  const blocks = meta.sorted_change_blocks;
  const stage = action === "Stage";
  // A drag's lines come in order, mostly one run of consecutive lines per change block: each run
  // is applied as one range, and its block's count changes once.
  let block = -1;
  let runStart = -1;
  let runEnd = -1;
  const flush = (): boolean => {
    if (runStart < 0) return true;
    if (ex === undefined) ex = expandStagingState(state, meta, "setLineStagingState");
    if (!ex) return false;
    const changed = ex.stagedLines.assignRange(runStart, runEnd, stage);
    const count = (ex.counts.get(block) ?? 0) + (stage ? changed : -changed);
    if (count > 0) ex.counts.set(block, count);
    else ex.counts.delete(block);
    runStart = -1;
    return true;
  };
  for (const canonicalIndex of canonicalIndexes) {
    if (runStart >= 0 && canonicalIndex === runEnd && canonicalIndex < blocks[block].start_canonical_index + blocks[block].length) {
      runEnd += 1;
      continue;
    }
    if (!flush()) return null;
    block = findChangeBlock(blocks, canonicalIndex);
    if (block < 0) {
      console.error(`setLineStagingState: Line ${canonicalIndex} not found in any change block for ${path}`);
      continue;
    }
    runStart = canonicalIndex;
    runEnd = canonicalIndex + 1;
  }
  if (!flush()) return null;
  return ex ? collapseStagingState(ex, meta) : null;
}

export function toggleBlock(
  path: string,
  state: FileStagingState,
  blockIndex: number,
  action: StagingAction | string,
  meta: StagingMetadata,
): FileStagingState | null {
  const block = meta.sorted_change_blocks[blockIndex];
  if (!Number.isInteger(blockIndex) || !block) {
    console.error(`setChangeBlockStagingState: Invalid block index ${blockIndex} for ${path}`);
    return null;
  }
  const ex = expandStagingState(state, meta, "setChangeBlockStagingState");
  if (!ex) return null;
  for (let k = 0; k < block.length; k++) {
    if (action === "Stage") ex.stagedLines.add(block.start_canonical_index + k);
    else ex.stagedLines.delete(block.start_canonical_index + k);
  }
  if (action === "Stage") ex.counts.set(blockIndex, block.length);
  else ex.counts.delete(blockIndex);
  return collapseStagingState(ex, meta);
}
