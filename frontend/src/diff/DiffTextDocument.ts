// One text diff as bytes plus line records. Lines are decoded only when read.
import type { ChangeBlock, TextDiffMetadata } from "@/types/contracts";
import type { DecodedMetadata } from "./decode";
import type { LineMeta } from "./lineMeta";
import { LineStringCache } from "./LineStringCache";
import { codePointOffsetToUtf16, utf16OffsetToByteOffset, utf16OffsetToCodePointOffset } from "./utf8";

const sharedDecoder = new TextDecoder("utf-8", { fatal: false });

export interface HighlightRange {
  start: number;
  end: number;
}

export class DiffTextDocument {
  readonly byteBuffer: Uint8Array;
  readonly byteLength: number;
  readonly lineMetas: (LineMeta | undefined)[];
  readonly lineMetaCount: number;
  readonly changeBlocks: ChangeBlock[];
  readonly totalLines: number;
  readonly totalTextBytes: number;
  readonly totalAdditions: number;
  readonly totalDeletions: number;
  readonly stringCache = new LineStringCache(200);

  constructor(textBytes: Uint8Array, lineMetas: LineMeta[], metadata: DecodedMetadata) {
    this.totalTextBytes = metadata.totalTextBytes;
    this.totalLines = metadata.totalLines;
    this.totalAdditions = metadata.totalAdditions;
    this.totalDeletions = metadata.totalDeletions;
    this.changeBlocks = metadata.sortedChangeBlocks;
    // Sized once for the whole diff; never smaller than what we were handed, so a payload that
    // overstates itself cannot make the copy throw.
    this.byteBuffer = new Uint8Array(Math.max(metadata.totalTextBytes, textBytes.length));
    this.byteBuffer.set(textBytes, 0);
    this.byteLength = textBytes.length;
    this.lineMetas = new Array(Math.max(metadata.totalLines, lineMetas.length));
    for (let i = 0; i < lineMetas.length; i++) this.lineMetas[i] = lineMetas[i];
    this.lineMetaCount = lineMetas.length;
  }

  get metadata(): TextDiffMetadata {
    return {
      sorted_change_blocks: this.changeBlocks,
      total_additions: this.totalAdditions,
      total_deletions: this.totalDeletions,
      total_lines: this.totalLines,
      total_text_bytes: this.totalTextBytes,
    };
  }

  private inRange(index: number): boolean {
    return Number.isInteger(index) && index >= 0 && index < this.lineMetaCount;
  }

  getLineMeta(index: number): LineMeta | null {
    return this.inRange(index) ? (this.lineMetas[index] ?? null) : null;
  }

  getLineContent(index: number): string {
    if (!this.inRange(index)) return "";
    const cached = this.stringCache.get(index);
    if (cached !== undefined) return cached;
    const meta = this.lineMetas[index]!;
    const text = sharedDecoder.decode(this.getByteSlice(meta.t_off, meta.t_off + meta.t_len));
    this.stringCache.set(index, text);
    return text;
  }

  /**
   * Byte offset inside the line of the position `charOffset` UTF-16 units into its decoded text
   * (the unit of string indexes and caret offsets). At most the line's byte length.
   */
  charOffsetToByteOffset(index: number, charOffset: number): number {
    if (!this.inRange(index)) return 0;
    const meta = this.lineMetas[index]!;
    const start = Math.min(meta.t_off, this.byteLength);
    const end = Math.min(meta.t_off + meta.t_len, this.byteLength);
    return utf16OffsetToByteOffset(this.byteBuffer, start, end, charOffset);
  }

  getAbsoluteByteOffset(index: number, charOffset: number): number {
    if (!this.inRange(index)) return 0;
    return this.lineMetas[index]!.t_off + this.charOffsetToByteOffset(index, charOffset);
  }

  getLineEndByteOffset(index: number): number {
    if (!this.inRange(index)) return 0;
    const meta = this.lineMetas[index]!;
    return meta.t_off + meta.t_len;
  }

  getNextLineStartByteOffset(index: number): number {
    if (!this.inRange(index) || index + 1 >= this.lineMetaCount) return this.byteLength;
    return this.lineMetas[index + 1]!.t_off;
  }

  /**
   * The line's intra-line highlight in UTF-16 units of getLineContent(index). The back end
   * counts the range in code points; null when the line has none, or when the range does not lie
   * within the line (a range that runs past the line's end is ignored, never cut to fit).
   */
  getHighlightRange(index: number): HighlightRange | null {
    const meta = this.getLineMeta(index);
    if (!meta || (meta.hl_start === 0 && meta.hl_end === 0)) return null;
    const text = this.getLineContent(index);
    if (!(meta.hl_start < meta.hl_end) || meta.hl_end > utf16OffsetToCodePointOffset(text, text.length)) return null;
    return { start: codePointOffsetToUtf16(text, meta.hl_start), end: codePointOffsetToUtf16(text, meta.hl_end) };
  }

  getChangeBlockIndex(canonicalIndex: number): number {
    let lo = 0;
    let hi = this.changeBlocks.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      const block = this.changeBlocks[mid];
      if (canonicalIndex < block.start_canonical_index) hi = mid - 1;
      else if (canonicalIndex >= block.start_canonical_index + block.length) lo = mid + 1;
      else return mid;
    }
    return -1;
  }

  getByteSlice(start: number, end: number): Uint8Array {
    const s = Math.min(Math.max(start, 0), this.byteLength);
    const e = Math.min(Math.max(end, s), this.byteLength);
    return this.byteBuffer.subarray(s, e);
  }

  decodeBytes(bytes: Uint8Array): string {
    return sharedDecoder.decode(bytes);
  }
}
