import { describe, expect, it } from "vitest";
import { decodeDiffBlob, decodePreviewChunk } from "./decode";
import { LINE_META_SIZE, readLineMetas, toDocumentLineMeta } from "./lineMeta";
import { blobBytes, buildLines, encodeRecord, previewBytes, toBase64 } from "@/test-utils/diffFixtures";
import type { TextDiffMetadata } from "@/types/contracts";

const hex = (s: string) => new Uint8Array(s.split(/[\s,]+/).filter(Boolean).map((h) => parseInt(h, 16)));

// The record example of the wire format: t_off 258, t_len 3, c_idx 7, new_ln 5, addition, hl 1..2.
const EXAMPLE_BYTES = hex("02 01 00 00, 03 00 00 00, 07 00 00 00, 00 00 00 00, 05 00 00 00, 01, 01 00, 02 00");
const EXAMPLE_RECORD = { t_off: 258, t_len: 3, c_idx: 7, old_ln: 0, new_ln: 5, l_type: 1, hl_start: 1, hl_end: 2 };

describe("line records", () => {
  it("reads the documented wire example field by field", () => {
    expect(EXAMPLE_BYTES.length).toBe(LINE_META_SIZE);
    const [meta] = readLineMetas(new DataView(EXAMPLE_BYTES.buffer), 0, 1);
    expect(meta).toEqual(EXAMPLE_RECORD);
    expect(encodeRecord(EXAMPLE_RECORD)).toEqual(EXAMPLE_BYTES);
  });

  it("reads records 25 bytes apart from an unaligned offset", () => {
    const a = encodeRecord({ ...EXAMPLE_RECORD, t_off: 0x01020304, hl_end: 0xfffe });
    const b = encodeRecord({ ...EXAMPLE_RECORD, c_idx: 0xffffffff, l_type: 3 });
    const buf = new Uint8Array(3 + 50);
    buf.set(a, 3);
    buf.set(b, 28);
    const metas = readLineMetas(new DataView(buf.buffer), 3, 2);
    expect(metas[0].t_off).toBe(0x01020304);
    expect(metas[0].hl_end).toBe(0xfffe);
    expect(metas[1].c_idx).toBe(0xffffffff);
    expect(metas[1].l_type).toBe(3);
  });

  it.each([
    [0, "Context"],
    [1, "Addition"],
    [2, "Deletion"],
    [3, "HunkHeader"],
    [4, undefined],
    [255, undefined],
  ])("line type %i is named %s", (code, name) => {
    expect(toDocumentLineMeta({ ...EXAMPLE_RECORD, l_type: code }).l_type).toBe(name);
  });

  it("refuses a record count that runs past the bytes", () => {
    expect(() => readLineMetas(new DataView(new ArrayBuffer(30)), 4, 2)).toThrow(/truncated/);
  });
});

const lines = [
  { text: "@@ -1,2 +1,2 @@", type: 3 },
  { text: "keep", type: 0, c_idx: 0, old_ln: 1, new_ln: 1 },
  { text: "old ü", type: 2, c_idx: 1, old_ln: 2, hl: [4, 5] as [number, number] },
  { text: "new 😀", type: 1, c_idx: 2, new_ln: 2, hl: [4, 5] as [number, number] },
];
const { records, text } = buildLines(lines);
const metadata: TextDiffMetadata = {
  total_text_bytes: text.length,
  total_lines: 4,
  sorted_change_blocks: [{ start_canonical_index: 1, length: 2 }],
  total_additions: 1,
  total_deletions: 1,
};

describe("decodePreviewChunk", () => {
  it("reads the count, the records and the trailing text, taking totals from the response", () => {
    const decoded = decodePreviewChunk(toBase64(previewBytes(records, text)), metadata);
    expect(decoded.lineMetas).toHaveLength(4);
    expect(decoded.lineMetas[3]).toMatchObject({ c_idx: 2, new_ln: 2, l_type: 1, hl_start: 4, hl_end: 5 });
    expect(new TextDecoder().decode(decoded.textBytes)).toBe("@@ -1,2 +1,2 @@keepold ünew 😀");
    expect(decoded.metadata).toEqual({
      totalTextBytes: text.length,
      totalLines: 4,
      totalAdditions: 1,
      totalDeletions: 1,
      sortedChangeBlocks: [{ start_canonical_index: 1, length: 2 }],
    });
  });

  it("handles an empty diff", () => {
    const decoded = decodePreviewChunk(toBase64(previewBytes([], new Uint8Array())), { ...metadata, total_lines: 0 });
    expect(decoded.lineMetas).toEqual([]);
    expect(decoded.textBytes.length).toBe(0);
  });

  it.each([
    ["no count", ""],
    ["count beyond the records", toBase64(previewBytes(records, text).slice(0, 4 + 25 * 3))],
  ])("throws a clear error for a truncated preview: %s", (_label, b64) => {
    expect(() => decodePreviewChunk(b64, metadata)).toThrow(/truncated/);
  });
});

describe("decodeDiffBlob", () => {
  it("reads totals, blocks, records and text in layout order", () => {
    const blocks = [
      { start_canonical_index: 1, length: 2 },
      { start_canonical_index: 9, length: 4 },
    ];
    const blob = blobBytes({ ...metadata, total_additions: 3, total_deletions: 3, sorted_change_blocks: blocks }, records, text);
    const decoded = decodeDiffBlob(blob.buffer as ArrayBuffer);
    expect(decoded.metadata).toEqual({
      totalTextBytes: text.length,
      totalLines: 4,
      totalAdditions: 3,
      totalDeletions: 3,
      sortedChangeBlocks: blocks,
    });
    expect(decoded.lineMetas.map((m) => m.l_type)).toEqual([3, 0, 2, 1]);
    expect(decoded.textBytes).toEqual(text);
  });

  it("accepts a Uint8Array view that does not start at its buffer's beginning", () => {
    const blob = blobBytes(metadata, records, text);
    const padded = new Uint8Array(blob.length + 7);
    padded.set(blob, 7);
    const decoded = decodeDiffBlob(padded.subarray(7));
    expect(decoded.lineMetas).toHaveLength(4);
    expect(decoded.textBytes).toEqual(text);
  });

  it("throws for a payload cut inside its block list", () => {
    const blob = blobBytes(metadata, records, text);
    expect(() => decodeDiffBlob(blob.slice(0, 22))).toThrow(/truncated/);
  });
});
