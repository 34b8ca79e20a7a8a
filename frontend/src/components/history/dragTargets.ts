// The pure part of commit drag and drop: when a press becomes a drag, what the pointer is over,
// and what a drop there would do.
import type { DropTarget, Pane } from "@/stores/uiStore";
import { DRAG_START_DELAY_MS, DRAG_START_DISTANCE_PX } from "./constants";

export type DropTargetType = "reorder-after" | "reorder-before" | "squash" | "cherry-pick" | "no-op";

const ZONE_SUFFIX = "-cherry-pick-zone";

/** The name a pane's list area goes by as a drop target. */
export const cherryPickZoneName = (pane: Pane) => `${pane}${ZONE_SUFFIX}`;

/** The element id of a commit row: drag and drop finds rows by it. */
export const rowElementId = (pane: Pane, commitId: string) => `${pane}-${commitId}`;

const isPane = (text: string): text is Pane => text === "workspace" || text === "reference";

/** A row's element id split into its pane and commit; null for anything else. */
export function parseRowId(id: string): { pane: Pane; commitId: string } | null {
  const dash = id.indexOf("-");
  if (dash < 0) return null;
  const pane = id.slice(0, dash);
  const commitId = id.slice(dash + 1);
  if (!isPane(pane) || commitId === "" || id.endsWith(ZONE_SUFFIX)) return null;
  return { pane, commitId };
}

/** The pane a drop-zone name belongs to, or null when `id` is no zone name. */
export function zonePane(id: string): Pane | null {
  if (!id.endsWith(ZONE_SUFFIX)) return null;
  return id.startsWith("workspace") ? "workspace" : "reference";
}

/** Both thresholds must be passed, strictly: more than 100 ms and more than 1 px. */
export function dragThresholdsPassed(elapsedMs: number, dx: number, dy: number): boolean {
  return elapsedMs > DRAG_START_DELAY_MS && Math.hypot(dx, dy) > DRAG_START_DISTANCE_PX;
}

/** Upper quarter: after the row (it lies above in time); lower quarter: before; between: squash. */
export function rowZone(y: number, height: number): "reorder-after" | "reorder-before" | "squash" {
  if (y < 0.25 * height) return "reorder-after";
  if (y > 0.75 * height) return "reorder-before";
  return "squash";
}

/** What the element under the pointer stands for while dragging from `sourcePane`. */
export function overItemAt(element: Element | null, sourcePane: Pane): string | null {
  if (!element) return null;
  const row = element.closest('[id^="workspace-"], [id^="reference-"]');
  const parsed = row ? parseRowId(row.id) : null;
  if (parsed) return parsed.pane === sourcePane ? row!.id : cherryPickZoneName(parsed.pane);
  const zone = element.closest("[data-cherry-pick-zone]");
  const pane = zone?.getAttribute("data-pane") ?? "";
  return isPane(pane) ? cherryPickZoneName(pane) : null;
}

export interface DropTargetInput {
  isDragging: boolean;
  overItemId: string | null;
  sourcePane: Pane | null;
  draggedIds: readonly string[];
  /** The pointer's client y. */
  pointerY: number;
  /** The client top and height of a row element, by its id. */
  rowRect: (elementId: string) => { top: number; height: number } | null;
  /** False for a pane that no drop may change, such as one showing a remote-tracking branch. */
  acceptsDrop: (pane: Pane) => boolean;
}

export function computeDropTarget(input: DropTargetInput): DropTarget | null {
  const { isDragging, overItemId, sourcePane } = input;
  if (!isDragging || !overItemId || !sourcePane) return null;
  const row = parseRowId(overItemId);
  if (row && input.draggedIds.includes(row.commitId)) return { id: overItemId, type: "no-op" };
  const zone = zonePane(overItemId);
  if (zone !== null) {
    return zone !== sourcePane && input.acceptsDrop(zone) ? { id: overItemId, type: "cherry-pick" } : null;
  }
  if (row && row.pane === sourcePane && input.acceptsDrop(row.pane)) {
    const rect = input.rowRect(overItemId);
    if (!rect || rect.height <= 0) return null;
    return { id: overItemId, type: rowZone(input.pointerY - rect.top, rect.height) };
  }
  return null;
}
