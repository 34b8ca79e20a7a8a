// Announces each finished operation once per page life.
import { useEffect, useRef } from "react";
import { useLastCompletionReport } from "@/stores/appStateHooks";
import { useUiStore } from "@/stores/uiStore";
import type { LastCompletionReport } from "@/types/contracts";
import { takeCompletionNote } from "./completionNotes";
import { formatFailure } from "./formatFailure";
import { getOperationLabel } from "./operationLabels";

export function announceCompletion(report: LastCompletionReport, add = useUiStore.getState().addNotification): void {
  const noun = getOperationLabel(report.metadata?.context, "noun");
  const note = takeCompletionNote(report);
  switch (report.report?.type) {
    case "Success":
      add(note ?? `${noun} completed successfully`, "success");
      break;
    case "Cancelled":
      add(`${noun} was cancelled`, "info");
      break;
    case "Failure":
      add(`${noun}: ${formatFailure(report.report.failure)}`, "error");
      break;
  }
}

export function useCompletionToasts(): void {
  const report = useLastCompletionReport();
  const lastId = useRef<string | null>(null);
  useEffect(() => {
    if (!report || report.id === lastId.current) return;
    lastId.current = report.id;
    announceCompletion(report, useUiStore.getState().addNotification);
  }, [report]);
}
