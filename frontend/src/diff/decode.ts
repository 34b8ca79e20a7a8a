// Decoders of the two text-diff payload layouts: the inline base64 preview and the full blob.
import type { ChangeBlock, TextDiffMetadata } from "@/types/contracts";
import { LINE_META_SIZE, readLineMetas, type RawLineMeta } from "./lineMeta";

export interface DecodedMetadata {
  totalTextBytes: number;
  totalLines: number;
  totalAdditions: number;
  totalDeletions: number;
  sortedChangeBlocks: ChangeBlock[];
}

export interface DecodedDiff {
  metadata: DecodedMetadata;
  lineMetas: RawLineMeta[];
  textBytes: Uint8Array;
}

export function metadataFromResponse(m: TextDiffMetadata): DecodedMetadata {
  return {
    totalTextBytes: m.total_text_bytes,
    totalLines: m.total_lines,
    totalAdditions: m.total_additions,
    totalDeletions: m.total_deletions,
    sortedChangeBlocks: m.sorted_change_blocks,
  };
}

export function base64ToBytes(base64: string): Uint8Array {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function requireBytes(view: DataView, needed: number) {
  if (needed > view.byteLength) {
    throw new Error(`Diff payload is truncated: need ${needed} bytes, got ${view.byteLength}`);
  }
}

/** The preview: u32 N, N records, then text bytes. The metadata comes from the response. */
export function decodePreviewChunk(base64: string, metadata: TextDiffMetadata): DecodedDiff {
  const bytes = base64ToBytes(base64);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  requireBytes(view, 4);
  const count = view.getUint32(0, true);
  const lineMetas = readLineMetas(view, 4, count);
  const textStart = 4 + count * LINE_META_SIZE;
  return { metadata: metadataFromResponse(metadata), lineMetas, textBytes: bytes.slice(textStart) };
}

/** The full payload: four totals, the change blocks, the records, then the whole text. */
export function decodeDiffBlob(input: ArrayBuffer | Uint8Array): DecodedDiff {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  requireBytes(view, 20);
  const totalTextBytes = view.getUint32(0, true);
  const totalLines = view.getUint32(4, true);
  const totalAdditions = view.getUint32(8, true);
  const totalDeletions = view.getUint32(12, true);
  const blockCount = view.getUint32(16, true);
  requireBytes(view, 20 + blockCount * 8 + 4);
  const sortedChangeBlocks: ChangeBlock[] = new Array(blockCount);
  for (let i = 0; i < blockCount; i++) {
    const at = 20 + i * 8;
    sortedChangeBlocks[i] = {
      start_canonical_index: view.getUint32(at, true),
      length: view.getUint32(at + 4, true),
    };
  }
  const recordsAt = 20 + blockCount * 8;
  const count = view.getUint32(recordsAt, true);
  const lineMetas = readLineMetas(view, recordsAt + 4, count);
  const textStart = recordsAt + 4 + count * LINE_META_SIZE;
  return {
    metadata: { totalTextBytes, totalLines, totalAdditions, totalDeletions, sortedChangeBlocks },
    lineMetas,
    textBytes: bytes.slice(textStart),
  };
}
