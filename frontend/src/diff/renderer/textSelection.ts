// The renderer's own text selection: positions in UTF-16 units of each line's text, the part
// of a line a selection covers, and the text a copy takes from the diff's bytes.

export interface TextPosition {
  line: number;
  char: number;
}

export interface TextSelection {
  start: TextPosition;
  end: TextPosition;
}

const before = (a: TextPosition, b: TextPosition) => a.line < b.line || (a.line === b.line && a.char <= b.char);

export function normalizeSelection(sel: TextSelection): TextSelection {
  return before(sel.start, sel.end) ? sel : { start: sel.end, end: sel.start };
}

export const samePosition = (a: TextPosition, b: TextPosition) => a.line === b.line && a.char === b.char;

/** The covered part of line `line` (length `length`), or null when it covers nothing there. */
export function lineSelectionRange(sel: TextSelection | null, line: number, length: number): { start: number; end: number } | null {
  if (!sel) return null;
  const { start, end } = normalizeSelection(sel);
  if (line < start.line || line > end.line) return null;
  const from = line === start.line ? start.char : 0;
  const to = line === end.line ? end.char : length;
  const s = Math.min(Math.max(from, 0), length);
  const e = Math.min(Math.max(to, 0), length);
  return e > s ? { start: s, end: e } : null;
}

export interface SelectableDocument {
  getLineContent(index: number): string;
  getAbsoluteByteOffset(index: number, charOffset: number): number;
  getLineEndByteOffset(index: number): number;
  getNextLineStartByteOffset(index: number): number;
  getByteSlice(start: number, end: number): Uint8Array;
  decodeBytes(bytes: Uint8Array): string;
}

/** The text under a selection, taken from the diff's UTF-8 bytes. */
export function selectionText(doc: SelectableDocument, sel: TextSelection): string {
  const { start, end } = normalizeSelection(sel);
  const startByte = doc.getAbsoluteByteOffset(start.line, start.char);
  const endByte = doc.getAbsoluteByteOffset(end.line, end.char);
  if (start.line === end.line) return doc.decodeBytes(doc.getByteSlice(startByte, endByte));
  // Lines stored with their separator are contiguous: the raw bytes are the text.
  if (doc.getNextLineStartByteOffset(start.line) > doc.getLineEndByteOffset(start.line)) {
    return doc.decodeBytes(doc.getByteSlice(startByte, endByte));
  }
  const parts = [doc.decodeBytes(doc.getByteSlice(startByte, doc.getLineEndByteOffset(start.line)))];
  for (let line = start.line + 1; line < end.line; line++) parts.push(doc.getLineContent(line));
  parts.push(doc.decodeBytes(doc.getByteSlice(doc.getAbsoluteByteOffset(end.line, 0), endByte)));
  return parts.join("\n");
}
