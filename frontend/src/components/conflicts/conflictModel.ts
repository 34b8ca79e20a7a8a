// Wording and bookkeeping of conflicted files: resolution state, button label, menu entries,
// tooltips, the panel's headline and counts, and the intents a continue sends.
import type {
  ChangedFile,
  ConflictMetadata,
  ConflictSide,
  FileModificationIntent,
  ResolutionStrategy,
} from "@/types/contracts";
import type { ConflictStrategy } from "@/stores/uiStore";
import { truncateText } from "@/diff/viewer/format";

export type ResolutionState = "resolved" | "unresolved" | "unreadable";

type Conflicted = Extract<ChangedFile["conflict_status"], { status: "Conflicted" }>;

export const conflictOf = (file: ChangedFile): Conflicted | null =>
  file.conflict_status?.status === "Conflicted" ? file.conflict_status : null;

export const STRATEGY_NAMES: Record<Exclude<ConflictStrategy, "none">, ResolutionStrategy> = {
  ours: "Ours",
  theirs: "Theirs",
  manual: "Merged",
};

export function strategyName(strategy: ConflictStrategy | undefined): ResolutionStrategy | null {
  return strategy && strategy !== "none" && Object.hasOwn(STRATEGY_NAMES, strategy) ? STRATEGY_NAMES[strategy] : null;
}

const conflictTypeName = (c: Conflicted) => (typeof c.conflict_type === "string" ? c.conflict_type : "Unclassified");

export function conflictResolutionState(file: ChangedFile, strategy: ConflictStrategy | undefined): ResolutionState {
  const c = conflictOf(file);
  if (!c) return "resolved";
  switch (strategy ?? "none") {
    case "ours":
    case "theirs":
      return "resolved";
    case "manual":
      if (c.content_type.type === "Binary") return "unreadable";
      return c.content_type.marker_count === 0 ? "resolved" : "unresolved";
    default:
      return "unresolved";
  }
}

export function conflictResolutionLabel(file: ChangedFile, strategy: ConflictStrategy | undefined): string {
  const c = conflictOf(file);
  const state = conflictResolutionState(file, strategy);
  if (state === "resolved") {
    const type = c ? conflictTypeName(c) : "";
    if (type === "DeleteDelete") return "Deleted";
    if (type === "ModifyDelete") return strategy === "ours" ? "Discarded" : "Deleted";
    if (type === "DeleteModify") return strategy === "ours" ? "Deleted" : "Accepted";
    switch (strategy) {
      case "ours":
        return "Discarded";
      case "theirs":
        return "Accepted";
      case "manual":
        return "Merged";
      default:
        return "Resolved";
    }
  }
  if (state === "unreadable") return "Unreadable";
  if (c && c.content_type.type === "Text" && c.content_type.marker_count > 0) return `(${c.content_type.marker_count}) Unresolved`;
  return "Unresolved";
}

export function incomingWording(metadata: ConflictMetadata | null): string {
  if (!metadata) return "incoming changes";
  return metadata.theirs.type === "Branch" ? `incoming branch '${metadata.theirs.name}'` : "incoming commit";
}

export function currentWording(metadata: ConflictMetadata | null): string {
  if (!metadata) return "current version";
  return metadata.ours.type === "Branch" ? `current branch '${metadata.ours.name}'` : "current HEAD";
}

export interface StrategyOption {
  strategy: ConflictStrategy;
  label: string;
}

export function conflictStrategyOptions(file: ChangedFile, metadata: ConflictMetadata | null): StrategyOption[] {
  const c = conflictOf(file);
  if (!c) return [];
  const incoming = incomingWording(metadata);
  const type = conflictTypeName(c);
  const pairs: Record<string, [string, string | null]> = {
    ModifyModify: ["Discard Incoming Changes", `Accept changes from ${incoming}`],
    AddAdd: ["Keep Current Added File", `Accept Version from ${incoming}`],
    DeleteModify: ["Do not include this file", `Accept Modified Version from ${incoming}`],
    ModifyDelete: ["Keep Current File", `Accept Deletion from ${incoming}`],
    DeleteDelete: ["Do not include this file", null],
    Unclassified: ["Discard Incoming Changes", `Accept Changes from ${incoming}`],
  };
  const [ours, theirs] = pairs[type] ?? pairs.Unclassified;
  const out: StrategyOption[] = [{ strategy: "ours", label: ours }];
  if (theirs) out.push({ strategy: "theirs", label: theirs });
  if (c.content_type.type === "Text" && (type === "ModifyModify" || type === "AddAdd")) {
    out.push({ strategy: "manual", label: "Resolve Manually" });
  }
  out.push({ strategy: "none", label: "Mark as Unresolved" });
  return out;
}

export function conflictDescription(file: ChangedFile, metadata: ConflictMetadata | null): string {
  const c = conflictOf(file);
  if (!c) return "";
  const current = currentWording(metadata);
  const incoming = incomingWording(metadata);
  const cap = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);
  const t = c.conflict_type;
  if (typeof t === "object" && t && "Unclassified" in t) {
    const parts = [
      !t.Unclassified.has_ancestor && "no ancestor",
      !t.Unclassified.has_our && "missing 'ours'",
      !t.Unclassified.has_their && "missing 'theirs'",
    ].filter(Boolean);
    return `Unclassified conflict (${parts.join(", ")}).`;
  }
  switch (t) {
    case "ModifyModify":
      return `Both ${current} and ${incoming} modified this file.`;
    case "AddAdd":
      return `Both ${current} and ${incoming} added this file with different content.`;
    case "DeleteModify":
      return `${cap(current)} deleted this file while ${incoming} modified it.`;
    case "ModifyDelete":
      return `${cap(current)} modified this file while ${incoming} deleted it.`;
    case "DeleteDelete":
      return `Both ${current} and ${incoming} deleted this file.`;
    default:
      return c.content_type.type === "Binary" ? "Binary file conflict between both sides." : "An unknown conflict occurred between both sides.";
  }
}

const sideWording = (side: ConflictSide, incoming: boolean) => {
  if (side.type === "Branch") return `branch '${side.name}'`;
  return incoming ? `commit "${truncateText(side.title, 40)}"` : "detached HEAD";
};

export function conflictHeadline(metadata: ConflictMetadata | null): string | null {
  if (!metadata) return null;
  return `Applying ${sideWording(metadata.theirs, true)} onto ${sideWording(metadata.ours, false)}`;
}

export interface ConflictCounts {
  unresolvedFileCount: number;
  unresolvedConflictCount: number;
  canContinue: boolean;
}

export function conflictCounts(files: ChangedFile[] | null, strategies: ReadonlyMap<string, ConflictStrategy>, emptyCanContinue: boolean): ConflictCounts {
  if (!files) return { unresolvedFileCount: 0, unresolvedConflictCount: 0, canContinue: emptyCanContinue };
  let unresolvedFileCount = 0;
  let unresolvedConflictCount = 0;
  for (const f of files) {
    const c = conflictOf(f);
    if (!c) continue;
    if (conflictResolutionState(f, strategies.get(f.path)) !== "unresolved") continue;
    unresolvedFileCount += 1;
    unresolvedConflictCount += c.content_type.type === "Text" ? c.content_type.marker_count : 1;
  }
  return { unresolvedFileCount, unresolvedConflictCount, canContinue: unresolvedFileCount === 0 };
}

export function conflictStatusLine(counts: ConflictCounts, step: { current_step: number; total_steps: number } | null): string {
  const prefix = step && step.total_steps > 1 ? `Step ${step.current_step} of ${step.total_steps} • ` : "";
  if (counts.unresolvedFileCount === 0) return `${prefix}All conflicts resolved`;
  const n = counts.unresolvedConflictCount;
  const f = counts.unresolvedFileCount;
  return `${prefix}${n} conflict${n === 1 ? "" : "s"} in ${f} file${f === 1 ? "" : "s"}`;
}

/** Intents of an in-memory continue: one per conflicted file with a strategy. */
export function inMemoryResolutionIntents(files: ChangedFile[], strategies: ReadonlyMap<string, ConflictStrategy>) {
  const conflicted = files.filter((f) => conflictOf(f));
  const intents: FileModificationIntent[] = [];
  for (const f of conflicted) {
    const name = strategyName(strategies.get(f.path));
    if (!name) continue;
    intents.push({
      path: f.path,
      old_path: f.old_path ?? null,
      action: { type: "AddOrUpdate", source: { type: "ConflictFromConflictData", strategy: name } },
    });
  }
  const anyManual = conflicted.some((f) => strategies.get(f.path) === "manual");
  return { intents, complete: intents.length === conflicted.length, anyManual };
}

/** Intents of a disk-conflict continue: every change of the working directory. */
export function buildDiskResolutionIntents(files: ChangedFile[], strategies: ReadonlyMap<string, ConflictStrategy>): FileModificationIntent[] {
  const out: FileModificationIntent[] = [];
  for (const f of files) {
    const old_path = f.old_path ?? null;
    if (conflictOf(f)) {
      const name = strategyName(strategies.get(f.path));
      if (name) out.push({ path: f.path, old_path, action: { type: "AddOrUpdate", source: { type: "ConflictFromIndex", strategy: name } } });
    } else if (f.change_type === "Deleted") {
      out.push({ path: f.path, old_path, action: { type: "Delete" } });
    } else {
      out.push({ path: f.path, old_path, action: { type: "AddOrUpdate", source: { type: "FromWorkspace" } } });
    }
  }
  return out;
}

export const REPO_STATE_HEADINGS: Record<string, string> = {
  Rebasing: "Rebase in progress",
  Merging: "Merge in progress",
  CherryPicking: "Cherry-pick in progress",
  Reverting: "Revert in progress",
  Locked: "Repository locked",
};
