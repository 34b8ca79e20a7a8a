// Widths of a row of panels while one of the strips between them is dragged.

export type PanelSizes = Record<string, number>;

export interface PanelSpec {
  id: string;
  minSize: number;
}

export const DEFAULT_MIN_SIZE = 50;

/**
 * New sizes for a drag of handle `handle` (between panel handle and handle + 1) by `delta`
 * pixels, computed afresh from the sizes at the press. The last panel has no stored size: it
 * takes what the others leave of `groupWidth`.
 */
export function computeResize(
  pressSizes: PanelSizes,
  panels: PanelSpec[],
  handle: number,
  delta: number,
  groupWidth: number,
): PanelSizes {
  const last = panels.length - 1;
  const sizes: PanelSizes = { ...pressSizes };
  const sizeOf = (i: number) => sizes[panels[i].id] ?? panels[i].minSize;
  if (handle < 0 || handle >= last) return sizes;

  if (delta > 0) {
    let remaining = delta;
    let gained = 0;
    for (let i = last; i > handle && remaining > 0; i--) {
      let canGive: number;
      if (i === last) {
        let others = 0;
        for (let j = 0; j < last; j++) others += pressSizes[panels[j].id] ?? panels[j].minSize;
        canGive = groupWidth - others - panels[last].minSize;
      } else {
        canGive = sizeOf(i) - panels[i].minSize;
      }
      const give = Math.min(remaining, canGive);
      if (give > 0) {
        if (i !== last) sizes[panels[i].id] = sizeOf(i) - give;
        gained += give;
        remaining -= give;
      }
    }
    sizes[panels[handle].id] = sizeOf(handle) + gained;
  } else {
    let remaining = -delta;
    for (let i = handle; i >= 0 && remaining > 0; i--) {
      const give = Math.min(remaining, sizeOf(i) - panels[i].minSize);
      if (give > 0) {
        sizes[panels[i].id] = sizeOf(i) - give;
        remaining -= give;
      }
    }
  }
  return sizes;
}
