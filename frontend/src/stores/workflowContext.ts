// What the staging and diff panes show, derived from the selection and the commit cache.
import type { CachedCommit } from "@/types/contracts";

export type HistoricalView =
  | { mode: "single_commit_inspection"; commitOid: string }
  | { mode: "range_inspection"; startCommitOid: string; endCommitOid: string; count: number }
  | { mode: "comparison" };

export type HistoricalContext = { type: "historical"; baseOid: string | null; tipOid: string; view: HistoricalView };

export type WorkflowContext =
  | { type: "workspace" }
  | { type: "in_memory_conflict"; opKey: string }
  | { type: "split_or_reword_commit"; commitOid: string; parentOid: string | null }
  | HistoricalContext
  | { type: "unsupported" };

export const WORKSPACE_CONTEXT: WorkflowContext = Object.freeze({ type: "workspace" });
export const UNSUPPORTED_CONTEXT: WorkflowContext = Object.freeze({ type: "unsupported" });

const firstParent = (c: CachedCommit) => c.parent_oids[0] ?? null;

/** The older commit is the base; with equal times the first argument is. */
export function comparisonTarget(a: CachedCommit, b: CachedCommit): HistoricalContext {
  const [base, tip] = b.timestamp < a.timestamp ? [b, a] : [a, b];
  return { type: "historical", baseOid: base.id, tipOid: tip.id, view: { mode: "comparison" } };
}

/** Orders the selection into one line of parents, or null when it is not one. */
function chain(ids: string[], commitsById: ReadonlyMap<string, CachedCommit>) {
  let bottom = commitsById.get(ids[0])!;
  let top = bottom;
  const remaining = ids.slice(1);
  let changed = true;
  while (changed && remaining.length > 0) {
    changed = false;
    const parent = bottom.parent_oids.find((p) => remaining.includes(p));
    if (parent !== undefined) {
      remaining.splice(remaining.indexOf(parent), 1);
      bottom = commitsById.get(parent)!;
      changed = true;
      continue;
    }
    const child = remaining.find((id) => commitsById.get(id)!.parent_oids.includes(top.id));
    if (child !== undefined) {
      remaining.splice(remaining.indexOf(child), 1);
      top = commitsById.get(child)!;
      changed = true;
    }
  }
  return remaining.length === 0 ? { bottom, top } : null;
}

export function computeDiffTarget(
  workspaceIds: string[],
  referenceIds: string[],
  commitsById: ReadonlyMap<string, CachedCommit>,
): HistoricalContext | { type: "unsupported" } {
  if (workspaceIds.length > 0 && referenceIds.length > 0) {
    if (workspaceIds.length === 1 && referenceIds.length === 1) {
      const a = commitsById.get(workspaceIds[0]);
      const b = commitsById.get(referenceIds[0]);
      if (a && b) return comparisonTarget(a, b);
    }
    return { type: "unsupported" };
  }
  const ids = [...new Set(workspaceIds.length > 0 ? workspaceIds : referenceIds)];
  if (ids.length === 0 || ids.some((id) => !commitsById.has(id))) return { type: "unsupported" };
  if (ids.length === 1) {
    const c = commitsById.get(ids[0])!;
    return { type: "historical", baseOid: firstParent(c), tipOid: c.id, view: { mode: "single_commit_inspection", commitOid: c.id } };
  }
  const line = chain(ids, commitsById);
  if (line) {
    return {
      type: "historical",
      baseOid: firstParent(line.bottom),
      tipOid: line.top.id,
      view: { mode: "range_inspection", startCommitOid: line.bottom.id, endCommitOid: line.top.id, count: ids.length },
    };
  }
  if (ids.length === 2) return comparisonTarget(commitsById.get(ids[0])!, commitsById.get(ids[1])!);
  return { type: "unsupported" };
}

export interface SelectionInputs {
  specialSelection: "uncommitted" | "in_memory_conflict" | null;
  conflictOperationKey: string | null;
  selection: { workspace: string[]; reference: string[] };
  splitCommitIntent: { commit: CachedCommit } | null;
}

/** The context of a selection; `lookup` reads the commit cache. */
export function workflowContextOf(s: SelectionInputs, lookup: (id: string) => CachedCommit | undefined): WorkflowContext {
  if (s.specialSelection === "uncommitted") return WORKSPACE_CONTEXT;
  if (s.specialSelection === "in_memory_conflict") return { type: "in_memory_conflict", opKey: s.conflictOperationKey ?? "" };
  const { workspace, reference } = s.selection;
  const intent = s.splitCommitIntent;
  const all = [...workspace, ...reference];
  if (intent && all.length === 1 && all[0] === intent.commit.id) {
    return { type: "split_or_reword_commit", commitOid: intent.commit.id, parentOid: firstParent(intent.commit) };
  }
  if (all.length === 0) return WORKSPACE_CONTEXT;
  const commitsById = new Map<string, CachedCommit>();
  for (const id of all) {
    const c = lookup(id);
    if (c) commitsById.set(id, c);
  }
  return computeDiffTarget(workspace, reference, commitsById);
}

/** Structural equality of two contexts (they are small, plain records). */
export function sameContext(a: WorkflowContext, b: WorkflowContext): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}
