// Widths of the workflow view's panels (the last panel takes what is left and has none).
import { create } from "zustand";
import type { WorkspaceState } from "@/types/contracts";

export type PanelSizeMap = Record<string, number>;

export const DEFAULT_PANEL_SIZES: Readonly<PanelSizeMap> = Object.freeze({ workspace: 400, reference: 300, staging: 450 });

export interface WorkspaceLayoutState {
  panelSizes: PanelSizeMap;
  setPanelSizes(sizes: PanelSizeMap): void;
  hydrateWorkspace(state: Pick<WorkspaceState, "panel_sizes">): void;
}

/** Keeps only finite, positive widths: a damaged file must not collapse a panel. */
function validSizes(sizes: PanelSizeMap | null | undefined): PanelSizeMap {
  const out: PanelSizeMap = {};
  for (const [id, width] of Object.entries(sizes ?? {})) {
    if (typeof width === "number" && Number.isFinite(width) && width > 0) out[id] = width;
  }
  return out;
}

export const useWorkspaceLayoutStore = create<WorkspaceLayoutState>()((set) => ({
  panelSizes: { ...DEFAULT_PANEL_SIZES },
  setPanelSizes: (sizes) => set((s) => ({ panelSizes: { ...s.panelSizes, ...validSizes(sizes) } })),
  hydrateWorkspace: (state) => set((s) => ({ panelSizes: { ...s.panelSizes, ...validSizes(state?.panel_sizes) } })),
}));
