// Builds text-diff payloads byte by byte for tests.
import type { ChangeBlock, TextDiffMetadata } from "@/types/contracts";
import { readLineMetas, toDocumentLineMeta, type RawLineMeta } from "@/diff/lineMeta";
import { DiffTextDocument } from "@/diff/DiffTextDocument";

export interface FixtureLine {
  text: string;
  type: number; // 0 context, 1 addition, 2 deletion, 3 hunk header
  c_idx?: number;
  old_ln?: number;
  new_ln?: number;
  hl?: [number, number];
}

const enc = new TextEncoder();

export function encodeRecord(r: RawLineMeta): Uint8Array {
  const out = new Uint8Array(25);
  const v = new DataView(out.buffer);
  v.setUint32(0, r.t_off, true);
  v.setUint32(4, r.t_len, true);
  v.setUint32(8, r.c_idx, true);
  v.setUint32(12, r.old_ln, true);
  v.setUint32(16, r.new_ln, true);
  v.setUint8(20, r.l_type);
  v.setUint16(21, r.hl_start, true);
  v.setUint16(23, r.hl_end, true);
  return out;
}

export function concat(parts: Uint8Array[]): Uint8Array {
  const total = parts.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function u32(n: number): Uint8Array {
  const out = new Uint8Array(4);
  new DataView(out.buffer).setUint32(0, n, true);
  return out;
}

/** Records and text bytes for the given lines (text may be given as raw bytes). */
export function buildLines(lines: (FixtureLine | (Omit<FixtureLine, "text"> & { bytes: Uint8Array }))[]) {
  const records: Uint8Array[] = [];
  const texts: Uint8Array[] = [];
  let off = 0;
  for (const line of lines) {
    const bytes = "bytes" in line ? line.bytes : enc.encode(line.text);
    records.push(
      encodeRecord({
        t_off: off,
        t_len: bytes.length,
        c_idx: line.c_idx ?? 0,
        old_ln: line.old_ln ?? 0,
        new_ln: line.new_ln ?? 0,
        l_type: line.type,
        hl_start: line.hl?.[0] ?? 0,
        hl_end: line.hl?.[1] ?? 0,
      }),
    );
    texts.push(bytes);
    off += bytes.length;
  }
  return { records, text: concat(texts) };
}

export function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

export function previewBytes(records: Uint8Array[], text: Uint8Array): Uint8Array {
  return concat([u32(records.length), ...records, text]);
}

export function blobBytes(meta: Omit<TextDiffMetadata, "sorted_change_blocks"> & { sorted_change_blocks: ChangeBlock[] }, records: Uint8Array[], text: Uint8Array): Uint8Array {
  return concat([
    u32(meta.total_text_bytes),
    u32(meta.total_lines),
    u32(meta.total_additions),
    u32(meta.total_deletions),
    u32(meta.sorted_change_blocks.length),
    ...meta.sorted_change_blocks.flatMap((b) => [u32(b.start_canonical_index), u32(b.length)]),
    u32(records.length),
    ...records,
    text,
  ]);
}

/** A document over the given lines, as the caches build one from a payload. */
export function buildDocument(
  lines: Parameters<typeof buildLines>[0],
  opts: { blocks?: ChangeBlock[]; additions?: number; deletions?: number; totalLines?: number } = {},
): DiffTextDocument {
  const { records, text } = buildLines(lines);
  const bytes = previewBytes(records, text);
  const metas = readLineMetas(new DataView(bytes.buffer), 4, records.length).map(toDocumentLineMeta);
  const additions = opts.additions ?? lines.filter((l) => l.type === 1).length;
  const deletions = opts.deletions ?? lines.filter((l) => l.type === 2).length;
  return new DiffTextDocument(text, metas, {
    totalTextBytes: text.length,
    totalLines: opts.totalLines ?? lines.length,
    totalAdditions: additions,
    totalDeletions: deletions,
    sortedChangeBlocks: opts.blocks ?? [],
  });
}
