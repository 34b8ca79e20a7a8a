// Pure helpers of the file list: path parts, match emphasis, status icons, checkbox states.
import type { ChangedFile } from "@/types/contracts";
import type { ConflictStrategy } from "@/stores/uiStore";
import { conflictOf, conflictResolutionState } from "@/components/conflicts/conflictModel";

export type CheckboxState = "staged" | "unstaged" | "indeterminate";
export type FileCheckState = boolean | "indeterminate";

export const toCheckboxState = (s: FileCheckState): CheckboxState =>
  s === "indeterminate" ? "indeterminate" : s ? "staged" : "unstaged";

/**
 * Why a file cannot go into a commit from the workspace, or null: a conflicted file needs a
 * resolution first (ours, theirs, or a merged file without conflict markers), so its markers are
 * never committed.
 */
export function commitBlocker(file: ChangedFile, strategy: ConflictStrategy | undefined): string | null {
  if (!conflictOf(file) || conflictResolutionState(file, strategy) === "resolved") return null;
  return `Resolve the conflict in ${file.path} first`;
}

/** Per path the reason it cannot be committed, for the files that have one. */
export function commitBlockers(files: readonly ChangedFile[], strategies: ReadonlyMap<string, ConflictStrategy>): Map<string, string> {
  const out = new Map<string, string>();
  for (const f of files) {
    const reason = commitBlocker(f, strategies.get(f.path));
    if (reason) out.set(f.path, reason);
  }
  return out;
}

/** The state a press moves a checkbox to. */
export const nextCheckboxState = (s: CheckboxState): CheckboxState => (s === "staged" ? "unstaged" : "staged");

/** Directory part (with its trailing "/"; empty at the top level) and name. */
export function splitPath(path: string): { dir: string; name: string } {
  const at = path.lastIndexOf("/");
  if (at < 0) return { dir: "", name: path };
  return { dir: path.slice(0, at + 1), name: path.slice(at + 1) };
}

export interface MatchPart {
  text: string;
  match: boolean;
}

/** Runs of equal marks; with `oneByOne`, every emphasised character is a run of its own. */
function toParts(text: string, marks: boolean[], oneByOne: boolean): MatchPart[] {
  const out: MatchPart[] = [];
  for (let i = 0; i < text.length; i++) {
    const last = out[out.length - 1];
    if (last && last.match === marks[i] && !(oneByOne && marks[i])) last.text += text[i];
    else out.push({ text: text[i], match: marks[i] });
  }
  return out;
}

/** The directory and name split into emphasised and plain runs for `query`. */
export function highlightMatches(dir: string, name: string, query: string): { dir: MatchPart[]; name: MatchPart[] } {
  const text = dir + name;
  const marks = new Array<boolean>(text.length).fill(false);
  const q = query.trim().toLowerCase();
  let oneByOne = false;
  if (q) {
    const lower = text.toLowerCase();
    const at = lower.indexOf(q);
    if (at >= 0) {
      for (let i = at; i < at + q.length; i++) marks[i] = true;
    } else {
      let from = 0;
      const found: number[] = [];
      for (const ch of q) {
        const i = lower.indexOf(ch, from);
        if (i < 0) {
          found.length = 0;
          break;
        }
        found.push(i);
        from = i + 1;
      }
      for (const i of found) marks[i] = true;
      oneByOne = true;
    }
  }
  return { dir: toParts(dir, marks.slice(0, dir.length), oneByOne), name: toParts(name, marks.slice(dir.length), oneByOne) };
}

/** Characters at the end of a long name that stay visible when a row is too narrow. */
export const KEPT_NAME_TAIL = 16;

export interface PathSegment extends MatchPart {
  /** Part of the directory (drawn muted). */
  dir: boolean;
}

/**
 * A row's path cut for middle truncation: `head` gives way (with an ellipsis) when space runs
 * out, `tail` is always shown. The tail is the name, or only the end of a long name, so that a
 * long name is cut in its middle and its end (the extension) stays readable.
 */
export function middleCut(parts: { dir: MatchPart[]; name: MatchPart[] }): { head: PathSegment[]; tail: PathSegment[] } {
  const head: PathSegment[] = parts.dir.map((p) => ({ ...p, dir: true }));
  const tail: PathSegment[] = [];
  const nameLength = parts.name.reduce((n, p) => n + p.text.length, 0);
  let left = Math.max(0, nameLength - KEPT_NAME_TAIL);
  for (const p of parts.name) {
    if (left >= p.text.length) {
      head.push({ ...p, dir: false });
      left -= p.text.length;
    } else if (left > 0) {
      head.push({ text: p.text.slice(0, left), match: p.match, dir: false });
      tail.push({ text: p.text.slice(left), match: p.match, dir: false });
      left = 0;
    } else tail.push({ ...p, dir: false });
  }
  return { head, tail };
}

export type StatusIconName =
  | "circle-dot"
  | "circle-check"
  | "triangle-alert"
  | "circle-plus"
  | "circle-slash"
  | "circle-minus"
  | "rotate-ccw"
  | "git-branch";

export type StatusColour = "orange" | "green" | "red" | "yellow" | "blue" | "grey";

export function fileStatusIcon(file: ChangedFile, strategy: ConflictStrategy | undefined): { icon: StatusIconName; colour: StatusColour } {
  if (file.is_submodule) return { icon: "circle-dot", colour: "orange" };
  const c = conflictOf(file);
  if (c) {
    if (strategy === "ours" || strategy === "theirs") return { icon: "circle-check", colour: "green" };
    const state = conflictResolutionState(file, strategy);
    if (state === "unreadable") return { icon: "triangle-alert", colour: "red" };
    if (state === "resolved") return { icon: "circle-check", colour: "green" };
    switch (c.conflict_type) {
      case "AddAdd":
        return { icon: "triangle-alert", colour: "green" };
      case "DeleteModify":
      case "ModifyDelete":
        return { icon: "triangle-alert", colour: "red" };
      case "ModifyModify":
        return { icon: "triangle-alert", colour: "yellow" };
      default:
        return { icon: "triangle-alert", colour: "orange" };
    }
  }
  switch (file.change_type) {
    case "Added":
      return { icon: "circle-plus", colour: "green" };
    case "Modified":
      return { icon: "circle-slash", colour: "yellow" };
    case "Deleted":
      return { icon: "circle-minus", colour: "red" };
    case "Renamed":
      return { icon: "rotate-ccw", colour: "blue" };
    case "TypeChanged":
      return { icon: "git-branch", colour: "yellow" };
    default:
      return { icon: "circle-slash", colour: "grey" };
  }
}

/** The header box over the shown files. */
export function stageAllState(shown: readonly string[], staged: ReadonlySet<string>, partial: ReadonlySet<string>): CheckboxState {
  if (shown.length === 0) return "unstaged";
  let s = 0;
  let p = 0;
  for (const path of shown) {
    if (staged.has(path)) s++;
    else if (partial.has(path)) p++;
  }
  if (s === shown.length) return "staged";
  if (s === 0 && p === 0) return "unstaged";
  return "indeterminate";
}

/** The header box of a split: chosen files among the shown ones. */
export function splitAllState(shown: readonly string[], chosen: ReadonlySet<string>): CheckboxState {
  const n = shown.filter((p) => chosen.has(p)).length;
  if (shown.length === 0 || n === 0) return "unstaged";
  return n === shown.length ? "staged" : "indeterminate";
}

/** A row press: the new selection and active file. */
export function selectionAfterPress(
  current: { activeFile: string | null; selectedFiles: ReadonlySet<string> },
  path: string,
  modifiers: { shift: boolean; toggle: boolean },
  completeList: readonly string[],
): { activeFile: string | null; selectedFiles: Set<string> } {
  if (modifiers.shift && current.activeFile !== null) {
    const from = completeList.indexOf(current.activeFile);
    const to = completeList.indexOf(path);
    if (from >= 0 && to >= 0) {
      const next = new Set(current.selectedFiles);
      for (let i = Math.min(from, to); i <= Math.max(from, to); i++) next.add(completeList[i]);
      return { activeFile: path, selectedFiles: next };
    }
  }
  if (modifiers.toggle) {
    const next = new Set(current.selectedFiles);
    if (next.has(path)) next.delete(path);
    else next.add(path);
    return { activeFile: next.size === 0 ? null : path, selectedFiles: next };
  }
  return { activeFile: path, selectedFiles: new Set([path]) };
}

/**
 * What "Discard Changes" on `rowPath` acts on: the shown selected files when the row is one of
 * them (files the filter hides are never discarded unseen), else the row alone.
 */
export function discardTargets(rowPath: string, selected: ReadonlySet<string>, shown: readonly string[]): string[] {
  if (!selected.has(rowPath)) return [rowPath];
  const visible = new Set(shown);
  return [...selected].filter((p) => visible.has(p));
}
