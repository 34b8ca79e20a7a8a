// What the page that queued an operation wants its success toast to say instead of the bare
// "completed successfully": what only that page knew when it asked (a deleted branch's tip).
import { useAppStateStore } from "@/stores/appStateStore";
import type { LastCompletionReport } from "@/types/contracts";

interface Note {
  operation: string;
  /** The report current when the request went out; only a later one can be its answer. */
  afterReportId: string | null;
  text: string;
}

let notes: Note[] = [];

const currentReportId = () => useAppStateStore.getState().applicationState?.last_completion_report?.id ?? null;

/** Keeps `text` for the next success report of `operation`; cancel when the request was refused. */
export function noteForSuccess(operation: string, text: string) {
  const note: Note = { operation, afterReportId: currentReportId(), text };
  notes.push(note);
  return { cancel: () => void (notes = notes.filter((n) => n !== note)) };
}

/** The note that answers this report, taken out of the waiting ones; null when none does. */
export function takeCompletionNote(report: LastCompletionReport): string | null {
  const type = report.metadata?.context?.type;
  const match = notes.find((n) => n.operation === type && n.afterReportId !== report.id);
  if (!match) return null;
  notes = notes.filter((n) => n !== match);
  return report.report?.type === "Success" ? match.text : null;
}

export const resetCompletionNotes = () => void (notes = []);

/** The words a success toast of a branch deletion uses: the tip, and how to get the branch back. */
export function deletedBranchNote(name: string, tip: string): string {
  return `Deleted branch '${name}' (was ${tip.slice(0, 7)}). To restore it: git branch ${name} ${tip}`;
}
