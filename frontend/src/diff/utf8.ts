// Offsets inside UTF-8 encoded diff lines.
//
// The page measures positions inside a line in UTF-16 code units (JavaScript string indexes,
// DOM caret offsets); the back end measures intra-line highlights in Unicode code points.
// Walking the bytes here follows the WHATWG UTF-8 decoder exactly (the one `TextDecoder`
// uses), so an offset computed from the bytes always lands where the decoded string says,
// even across emoji (two UTF-16 units) and invalid sequences (one U+FFFD per maximal subpart).

export interface Utf8Step {
  /** Bytes the sequence occupies. */
  bytes: number;
  /** UTF-16 code units it decodes to. */
  units: number;
}

const isCont = (b: number | undefined, lo = 0x80, hi = 0xbf) => b !== undefined && b >= lo && b <= hi;

/** The sequence starting at `pos` (which must be below `end`), as the decoder would read it. */
export function utf8StepAt(bytes: Uint8Array, pos: number, end: number): Utf8Step {
  const b0 = bytes[pos];
  if (b0 < 0x80) return { bytes: 1, units: 1 };
  const at = (i: number) => (pos + i < end ? bytes[pos + i] : undefined);
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    return isCont(at(1)) ? { bytes: 2, units: 1 } : { bytes: 1, units: 1 };
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    const lo = b0 === 0xe0 ? 0xa0 : 0x80;
    const hi = b0 === 0xed ? 0x9f : 0xbf;
    if (!isCont(at(1), lo, hi)) return { bytes: 1, units: 1 };
    if (!isCont(at(2))) return { bytes: 2, units: 1 };
    return { bytes: 3, units: 1 };
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    const lo = b0 === 0xf0 ? 0x90 : 0x80;
    const hi = b0 === 0xf4 ? 0x8f : 0xbf;
    if (!isCont(at(1), lo, hi)) return { bytes: 1, units: 1 };
    if (!isCont(at(2))) return { bytes: 2, units: 1 };
    if (!isCont(at(3))) return { bytes: 3, units: 1 };
    return { bytes: 4, units: 2 };
  }
  // Stray continuation byte, overlong lead (C0, C1) or a lead beyond U+10FFFF.
  return { bytes: 1, units: 1 };
}

/**
 * Byte offset (relative to `start`) of the position `unitOffset` UTF-16 units into the text
 * held in bytes[start, end). A position inside a surrogate pair rounds down to the pair's
 * start; an offset past the end yields the text's length.
 */
export function utf16OffsetToByteOffset(bytes: Uint8Array, start: number, end: number, unitOffset: number): number {
  let pos = start;
  let units = 0;
  while (pos < end && units < unitOffset) {
    const step = utf8StepAt(bytes, pos, end);
    if (units + step.units > unitOffset) break;
    units += step.units;
    pos += step.bytes;
  }
  return pos - start;
}

/** UTF-16 index in `text` of the position `codePoints` code points from its start (clamped to its length). */
export function codePointOffsetToUtf16(text: string, codePoints: number): number {
  let index = 0;
  let count = 0;
  while (index < text.length && count < codePoints) {
    const code = text.charCodeAt(index);
    const isPair =
      code >= 0xd800 && code <= 0xdbff && index + 1 < text.length && (text.charCodeAt(index + 1) & 0xfc00) === 0xdc00;
    index += isPair ? 2 : 1;
    count += 1;
  }
  return index;
}

/** Number of code points in text[0, utf16Offset). */
export function utf16OffsetToCodePointOffset(text: string, utf16Offset: number): number {
  let index = 0;
  let count = 0;
  const limit = Math.min(utf16Offset, text.length);
  while (index < limit) {
    const code = text.charCodeAt(index);
    const isPair =
      code >= 0xd800 && code <= 0xdbff && index + 1 < text.length && (text.charCodeAt(index + 1) & 0xfc00) === 0xdc00;
    if (isPair && index + 2 > limit) break;
    index += isPair ? 2 : 1;
    count += 1;
  }
  return count;
}
