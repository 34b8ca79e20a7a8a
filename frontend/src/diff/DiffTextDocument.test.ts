import { describe, expect, it } from "vitest";
import { DiffTextDocument } from "./DiffTextDocument";
import { LineStringCache } from "./LineStringCache";
import { toDocumentLineMeta } from "./lineMeta";
import { codePointOffsetToUtf16, utf16OffsetToByteOffset, utf16OffsetToCodePointOffset } from "./utf8";
import { buildLines, type FixtureLine } from "@/test-utils/diffFixtures";
import { decodePreviewChunk } from "./decode";
import { previewBytes, toBase64 } from "@/test-utils/diffFixtures";

type Line = Parameters<typeof buildLines>[0][number];

function makeDoc(lines: Line[], opts: { totalLines?: number; blocks?: { start_canonical_index: number; length: number }[] } = {}) {
  const { records, text } = buildLines(lines);
  const metas = records.map((r) => toDocumentLineMeta(readOne(r)));
  return new DiffTextDocument(text, metas, {
    totalTextBytes: text.length,
    totalLines: opts.totalLines ?? lines.length,
    totalAdditions: 0,
    totalDeletions: 0,
    sortedChangeBlocks: opts.blocks ?? [],
  });
}

function readOne(r: Uint8Array) {
  const v = new DataView(r.buffer, r.byteOffset, r.byteLength);
  return {
    t_off: v.getUint32(0, true),
    t_len: v.getUint32(4, true),
    c_idx: v.getUint32(8, true),
    old_ln: v.getUint32(12, true),
    new_ln: v.getUint32(16, true),
    l_type: v.getUint8(20),
    hl_start: v.getUint16(21, true),
    hl_end: v.getUint16(23, true),
  };
}

describe("DiffTextDocument reading", () => {
  const doc = makeDoc([
    { text: "a\u00e9\u20ac\u{1F600}", type: 0 }, // 1 + 2 + 3 + 4 bytes
    { text: "second", type: 1 },
    { text: "", type: 2 },
  ]);

  it.each([
    [0, 0],
    [1, 1],
    [2, 3],
    [3, 6],
    [5, 10], // after the emoji: 5 UTF-16 units
    [9, 10], // past the end: the line's length
    [4, 6], // inside the surrogate pair: rounds down to the emoji's start
  ])("charOffsetToByteOffset(0, %i) = %i", (chars, bytes) => {
    expect(doc.charOffsetToByteOffset(0, chars)).toBe(bytes);
  });

  it("maps every UTF-16 position of a line to bytes whose decoding is that prefix", () => {
    const line = doc.getLineContent(0);
    for (let k = 0; k <= line.length; k++) {
      if (k === 4) continue; // middle of the surrogate pair
      const bytes = doc.getByteSlice(0, doc.getAbsoluteByteOffset(0, k));
      expect(doc.decodeBytes(bytes)).toBe(line.slice(0, k));
    }
  });

  it("reads lines, records and byte offsets; out-of-range indexes are neutral", () => {
    expect(doc.getLineContent(1)).toBe("second");
    expect(doc.getLineContent(2)).toBe("");
    expect(doc.getLineContent(3)).toBe("");
    expect(doc.getLineContent(-1)).toBe("");
    expect(doc.getLineMeta(1)?.l_type).toBe("Addition");
    expect(doc.getLineMeta(3)).toBeNull();
    expect(doc.getAbsoluteByteOffset(1, 2)).toBe(12);
    expect(doc.getAbsoluteByteOffset(7, 2)).toBe(0);
    expect(doc.getLineEndByteOffset(1)).toBe(16);
    expect(doc.getLineEndByteOffset(9)).toBe(0);
    expect(doc.getNextLineStartByteOffset(0)).toBe(10);
    expect(doc.getNextLineStartByteOffset(2)).toBe(doc.byteLength);
    expect(doc.getNextLineStartByteOffset(99)).toBe(doc.byteLength);
  });

  it.each([
    [-5, 3, 0, 3],
    [4, 2, 4, 4],
    [10, 1000, 10, 16],
    [20, 30, 16, 16],
  ])("getByteSlice(%i, %i) is a view of [%i, %i)", (s, e, from, to) => {
    const slice = doc.getByteSlice(s, e);
    expect(slice.byteOffset).toBe(from);
    expect(slice.length).toBe(to - from);
    expect(slice.buffer).toBe(doc.byteBuffer.buffer);
  });

  it("rebuilds metadata in the back end's field names", () => {
    expect(doc.metadata).toEqual({
      sorted_change_blocks: [],
      total_additions: 0,
      total_deletions: 0,
      total_lines: 3,
      total_text_bytes: 16,
    });
  });
});

describe("intra-line highlights measured in code points", () => {
  // The back end counts code points; with an emoji before the range a UTF-16 reading would be
  // one unit short.
  it.each([
    ["ascii", "abcdef", [2, 4], [2, 4], "cd"],
    ["emoji before the range", "😀 old value", [2, 5], [3, 6], "old"],
    ["two emoji, range covering one", "a😀😀b", [2, 3], [3, 5], "😀"],
    ["accented letters (one unit each)", "éé x", [3, 4], [3, 4], "x"],
  ])("%s", (_l, text, hl, expected, covered) => {
    const doc = makeDoc([{ text, type: 1, hl: hl as [number, number] }]);
    const range = doc.getHighlightRange(0)!;
    expect([range.start, range.end]).toEqual(expected);
    expect(doc.getLineContent(0).slice(range.start, range.end)).toBe(covered);
  });

  it("has no range when both ends are 0", () => {
    expect(makeDoc([{ text: "x", type: 1 }]).getHighlightRange(0)).toBeNull();
  });
});

describe("invalid UTF-8", () => {
  const cases: [string, number[]][] = [
    ["lone continuation", [0x61, 0x80, 0x62]],
    ["truncated 3-byte sequence before ascii", [0xe2, 0x82, 0x61, 0x62]],
    ["overlong lead", [0xc0, 0xaf, 0x61]],
    ["surrogate encoded", [0xed, 0xa0, 0x80, 0x61]],
    ["truncated 4-byte at end", [0x61, 0xf0, 0x9f, 0x98]],
    ["beyond U+10FFFF", [0xf4, 0x90, 0x80, 0x80, 0x7a]],
  ];

  it.each(cases)("%s reads with replacement characters and offsets agree with the decoder", (_l, raw) => {
    const bytes = new Uint8Array(raw);
    const doc = makeDoc([{ bytes, type: 0 }]);
    const line = doc.getLineContent(0);
    expect(line).toBe(new TextDecoder().decode(bytes));
    expect(line).toContain("\uFFFD");
    for (let k = 0; k <= line.length; k++) {
      expect(doc.decodeBytes(doc.getByteSlice(0, doc.charOffsetToByteOffset(0, k)))).toBe(line.slice(0, k));
    }
  });

  it("agrees with TextDecoder on random byte strings", () => {
    let seed = 12345;
    const rand = () => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed;
    };
    const pool = [0x41, 0x7f, 0x80, 0xbf, 0xc2, 0xdf, 0xe0, 0xa0, 0xed, 0x9f, 0xf0, 0x90, 0xf4, 0x8f, 0xff, 0xc0];
    for (let round = 0; round < 300; round++) {
      const bytes = new Uint8Array(1 + (rand() % 12)).map(() => pool[rand() % pool.length]);
      const text = new TextDecoder().decode(bytes);
      for (let k = 0; k <= text.length; k++) {
        const cut = utf16OffsetToByteOffset(bytes, 0, bytes.length, k);
        const prefix = new TextDecoder().decode(bytes.subarray(0, cut));
        // Inside a surrogate pair the offset rounds down.
        const expected = /[\uD800-\uDBFF]$/.test(text.slice(0, k)) ? text.slice(0, k - 1) : text.slice(0, k);
        expect(prefix).toBe(expected);
      }
    }
  });
});

describe("code point and UTF-16 conversions", () => {
  it.each([
    ["a😀b", 0, 0],
    ["a😀b", 1, 1],
    ["a😀b", 2, 3],
    ["a😀b", 3, 4],
    ["a😀b", 10, 4],
  ])("codePointOffsetToUtf16(%s, %i) = %i and back", (text, cp, units) => {
    expect(codePointOffsetToUtf16(text, cp)).toBe(units);
    expect(utf16OffsetToCodePointOffset(text, units)).toBe(Math.min(cp, 3));
  });
});

describe("change blocks", () => {
  const doc = makeDoc([], {
    blocks: [
      { start_canonical_index: 5, length: 3 },
      { start_canonical_index: 20, length: 1 },
    ],
  });
  it.each([
    [4, -1],
    [5, 0],
    [7, 0],
    [8, -1],
    [19, -1],
    [20, 1],
    [21, -1],
  ])("canonical index %i is in block %i", (idx, block) => {
    expect(doc.getChangeBlockIndex(idx)).toBe(block);
  });
});

describe("a preview document of a long diff", () => {
  it("holds only the preview records while totalLines counts the whole diff", () => {
    const lines: FixtureLine[] = Array.from({ length: 10_000 }, (_, i) => ({ text: `line ${i}`, type: 0 }));
    const { records, text } = buildLines(lines);
    const decoded = decodePreviewChunk(toBase64(previewBytes(records, text)), {
      total_text_bytes: text.length + 50_000,
      total_lines: 12_000,
      sorted_change_blocks: [],
      total_additions: 0,
      total_deletions: 0,
    });
    const doc = new DiffTextDocument(decoded.textBytes, decoded.lineMetas.map(toDocumentLineMeta), decoded.metadata);
    expect(doc.totalLines).toBe(12_000);
    expect(doc.lineMetaCount).toBe(10_000);
    expect(doc.byteBuffer.length).toBe(text.length + 50_000);
    expect(doc.getLineContent(9_999)).toBe("line 9999");
    expect(doc.getLineContent(10_000)).toBe("");
    expect(doc.getLineMeta(11_999)).toBeNull();
    expect(doc.getNextLineStartByteOffset(9_999)).toBe(doc.byteLength);
  });

  it("keeps at most 200 decoded lines", () => {
    const lines: FixtureLine[] = Array.from({ length: 300 }, (_, i) => ({ text: `l${i}`, type: 0 }));
    const doc = makeDoc(lines);
    for (let i = 0; i < 300; i++) doc.getLineContent(i);
    expect(doc.stringCache.size).toBe(200);
    expect(doc.stringCache.has(99)).toBe(false);
    expect(doc.stringCache.has(100)).toBe(true);
  });
});

describe("LineStringCache", () => {
  it("evicts the least recently read key, not the first written", () => {
    const cache = new LineStringCache(3);
    cache.set(1, "a");
    cache.set(2, "b");
    cache.set(3, "c");
    cache.get(1);
    cache.set(4, "d");
    expect([cache.has(1), cache.has(2), cache.has(3), cache.has(4)]).toEqual([true, false, true, true]);
    cache.set(3, "c2"); // rewrite of a present key evicts nothing
    expect(cache.size).toBe(3);
    expect(cache.get(3)).toBe("c2");
  });
});
