import { useMemo } from "react";
import { useInMemoryConflict, useWorkingDirectoryStatus } from "@/stores/appStateHooks";
import { useUiStore } from "@/stores/uiStore";
import { conflictCounts, type ConflictCounts } from "./conflictModel";

export function useConflictCounts(mode: "workspace" | "in-memory"): ConflictCounts {
  const workingDirectory = useWorkingDirectoryStatus();
  const inMemory = useInMemoryConflict();
  const strategies = useUiStore((s) => s.conflictResolutionStrategies);
  return useMemo(
    () =>
      mode === "in-memory"
        ? conflictCounts(inMemory ? inMemory.changed_files : null, strategies, true)
        : conflictCounts(workingDirectory, strategies, false),
    [mode, workingDirectory, inMemory, strategies],
  );
}
