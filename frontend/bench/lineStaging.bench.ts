// Store time of gutter gestures on a 100,000-line diff: each gesture is one store action, as the
// gutter sends it. Run: npx vitest bench --run bench/lineStaging.bench.ts
// (a frame is 16 ms; the figures are printed, never asserted).
import { bench, describe } from "vitest";
import { initialUiState, useUiStore } from "@/stores/uiStore";
import type { StagingMetadata } from "@/stores/staging";
import type { ChangedFile } from "@/types/contracts";

const LINES = 100_000;
const PATH = "big.txt";
// One change block every 100 lines: 1,000 blocks of 100 added lines.
const META: StagingMetadata = {
  sorted_change_blocks: Array.from({ length: LINES / 100 }, (_, i) => ({ start_canonical_index: i * 100, length: 100 })),
  total_additions: LINES,
  total_deletions: 0,
};
const file: ChangedFile = {
  path: PATH,
  old_path: null,
  change_type: "Modified",
  content_hash: "h",
  conflict_status: { status: "Unconflicted" },
  before_size_bytes: 1,
  after_size_bytes: 1,
  is_submodule: false,
};
// The gesture's lines as the gutter hands them over, built before the measured store action.
const ranges = new Map<string, number[]>();
const range = (from: number, count: number) => {
  const key = `${from}+${count}`;
  if (!ranges.has(key)) ranges.set(key, Array.from({ length: count }, (_, i) => from + i));
  return ranges.get(key)!;
};
const ui = () => useUiStore.getState();

function fresh(staged: "all" | "half") {
  useUiStore.setState(initialUiState());
  ui().setNewWorkspaceFileList([file]);
  ui().setFilesStagingState([PATH], "Stage");
  if (staged === "half") ui().setLinesStagingState(PATH, range(0, LINES / 2), "Unstage", META);
}

const opts = { time: 500, warmupTime: 100 };

describe("gutter gestures on a fully staged 100,000-line file", () => {
  bench("unstage 30 lines by a drag", () => ui().setLinesStagingState(PATH, range(5_000, 30), "Unstage", META), { ...opts, beforeEach: () => fresh("all") });
  bench("unstage 200 lines by a drag", () => ui().setLinesStagingState(PATH, range(5_000, 200), "Unstage", META), { ...opts, beforeEach: () => fresh("all") });
  bench("unstage one line by a click", () => ui().setLineStagingState(PATH, 7, "Unstage", META), { ...opts, beforeEach: () => fresh("all") });
  bench("unstage one block", () => ui().setChangeBlockStagingState(PATH, 3, "Unstage", META), { ...opts, beforeEach: () => fresh("all") });
  bench("unstage every line by one drag", () => ui().setLinesStagingState(PATH, range(0, LINES), "Unstage", META), { ...opts, beforeEach: () => fresh("all") });
});

describe("gutter gestures on a half-staged 100,000-line file", () => {
  bench("stage 200 lines by a drag", () => ui().setLinesStagingState(PATH, range(60_000, 200), "Stage", META), { ...opts, beforeEach: () => fresh("half") });
  bench("stage one line by a click", () => ui().setLineStagingState(PATH, 70_001, "Stage", META), { ...opts, beforeEach: () => fresh("half") });
  bench("stage the other half by one drag", () => ui().setLinesStagingState(PATH, range(LINES / 2, LINES / 2), "Stage", META), { ...opts, beforeEach: () => fresh("half") });
});
