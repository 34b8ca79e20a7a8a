import { useEffect, useRef } from "react";
import { useHeadOid, useInMemoryConflict, useRepositoryPath, useWorkingDirectoryStatus } from "@/stores/appStateHooks";
import { useDataCacheStore } from "@/stores/dataCacheStore";
import { ensureDiff } from "@/stores/dataFetcher";
import { useUiStore } from "@/stores/uiStore";
import { useSelectedFiles, useWorkflowContext } from "@/stores/workflowHooks";
import { choosePresentation, type DataToRender, type Presentation } from "./presentation";

export function useDiffPresentation(): Presentation {
  const context = useWorkflowContext();
  const selectedFiles = useSelectedFiles();
  const repositoryPath = useRepositoryPath();
  const headOid = useHeadOid();
  const workingDirectory = useWorkingDirectoryStatus();
  const inMemoryConflict = useInMemoryConflict();
  const diffs = useDataCacheStore((s) => s.streamableDiffs);
  const fileLists = useDataCacheStore((s) => s.fileLists);
  const scope = useUiStore((s) => s.repositoryScope);
  // The last view shown, and the repository it was shown in: nothing of one repository is kept
  // on screen in another.
  const last = useRef<{ scope: number; view: DataToRender } | null>(null);
  if (last.current && last.current.scope !== scope) last.current = null;

  const inputs = { context, selectedFiles, repositoryPath, headOid, workingDirectory, inMemoryConflict, diffs, fileLists };
  const { presentation, remember, key } = choosePresentation(inputs, last.current?.view ?? null);
  if (remember) last.current = { scope, view: presentation.dataToRender };

  const single = selectedFiles.size === 1;
  useEffect(() => {
    if (single && key) ensureDiff(key);
  }, [single, key]);
  return presentation;
}
