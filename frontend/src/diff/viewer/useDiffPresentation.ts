import { useEffect, useRef } from "react";
import { useHeadOid, useInMemoryConflict, useWorkingDirectoryStatus } from "@/stores/appStateHooks";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import { ensureDiff } from "@/stores/dataFetcher";
import { useSelectedFiles, useWorkflowContext } from "@/stores/workflowHooks";
import { choosePresentation, type DataToRender, type Presentation } from "./presentation";

export function useDiffPresentation(): Presentation {
  const context = useWorkflowContext();
  const selectedFiles = useSelectedFiles();
  const headOid = useHeadOid();
  const workingDirectory = useWorkingDirectoryStatus();
  const inMemoryConflict = useInMemoryConflict();
  const diffs = useDataCacheStore((s) => s.streamableDiffs);
  const fileLists = useDataCacheStore((s) => s.fileLists);
  const last = useRef<DataToRender | null>(null);

  const { presentation, remember, key } = choosePresentation(
    { context, selectedFiles, headOid, workingDirectory, inMemoryConflict, diffs, fileLists },
    last.current,
  );
  if (remember) last.current = presentation.dataToRender;

  const single = selectedFiles.size === 1;
  useEffect(() => {
    if (single && key) ensureDiff(key);
  }, [single, key]);
  return presentation;
}
