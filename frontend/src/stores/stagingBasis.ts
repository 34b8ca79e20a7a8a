// What a file's line choices were made on: the working file's content hash and HEAD's id of the
// diff the user clicked in. A commit builds the partial file from HEAD and the current file, so
// choices made on other content would commit lines the user never saw; the reconciler turns such
// a file back to unstaged.
import { create } from "zustand";

export interface StagingBasis {
  headOid: string | null;
  contentHash: string | null;
}

interface StagingBasisState {
  basisByPath: Map<string, StagingBasis>;
  record(path: string, basis: StagingBasis): void;
  forget(paths: Iterable<string>): void;
}

export const useStagingBasisStore = create<StagingBasisState>()((set) => ({
  basisByPath: new Map(),
  record: (path, basis) => set((s) => ({ basisByPath: new Map(s.basisByPath).set(path, basis) })),
  forget: (paths) =>
    set((s) => {
      const next = new Map(s.basisByPath);
      for (const p of paths) next.delete(p);
      return { basisByPath: next };
    }),
}));

export const sameBasis = (a: StagingBasis | undefined, b: StagingBasis) =>
  a !== undefined && a.headOid === b.headOid && a.contentHash === b.contentHash;

/**
 * The partially staged paths whose choices no longer match the working-directory list or HEAD:
 * the file's content hash changed, HEAD moved, or no basis was ever recorded.
 */
export function outdatedPartialPaths(
  partiallyStaged: Iterable<string>,
  basisByPath: ReadonlyMap<string, StagingBasis>,
  files: readonly { path: string; content_hash: string | null }[],
  headOid: string | null,
): string[] {
  const hashes = new Map(files.map((f) => [f.path, f.content_hash]));
  const out: string[] = [];
  for (const path of partiallyStaged) {
    if (!hashes.has(path)) continue;
    if (!sameBasis(basisByPath.get(path), { headOid, contentHash: hashes.get(path) ?? null })) out.push(path);
  }
  return out;
}
