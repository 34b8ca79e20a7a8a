// The fixed 25-byte record of one text-diff line, little-endian.

export const LINE_META_SIZE = 25;

export const LINE_TYPE_NAMES = ["Context", "Addition", "Deletion", "HunkHeader"] as const;
export type LineType = (typeof LINE_TYPE_NAMES)[number];

/** A record as it is on the wire. */
export interface RawLineMeta {
  t_off: number;
  t_len: number;
  c_idx: number;
  old_ln: number;
  new_ln: number;
  l_type: number;
  hl_start: number;
  hl_end: number;
}

/** A record inside a document: the line type by name (undefined for an unknown code). */
export interface LineMeta extends Omit<RawLineMeta, "l_type"> {
  l_type: LineType | undefined;
}

export function lineTypeName(code: number): LineType | undefined {
  return LINE_TYPE_NAMES[code];
}

export function toDocumentLineMeta(raw: RawLineMeta): LineMeta {
  return { ...raw, l_type: lineTypeName(raw.l_type) };
}

/** Reads `count` records starting at `offset`; throws when the view is too short. */
export function readLineMetas(view: DataView, offset: number, count: number): RawLineMeta[] {
  const needed = offset + count * LINE_META_SIZE;
  if (needed > view.byteLength) {
    throw new Error(`Diff payload is truncated: ${count} line records need ${needed} bytes, got ${view.byteLength}`);
  }
  const metas = new Array<RawLineMeta>(count);
  for (let i = 0; i < count; i++) {
    const at = offset + i * LINE_META_SIZE;
    metas[i] = {
      t_off: view.getUint32(at, true),
      t_len: view.getUint32(at + 4, true),
      c_idx: view.getUint32(at + 8, true),
      old_ln: view.getUint32(at + 12, true),
      new_ln: view.getUint32(at + 16, true),
      l_type: view.getUint8(at + 20),
      hl_start: view.getUint16(at + 21, true),
      hl_end: view.getUint16(at + 23, true),
    };
  }
  return metas;
}
