export { WorkflowPane } from "./WorkflowPane";
export { FileList } from "./FileList";
export { useWorkspaceStagingSync } from "./useWorkspaceStagingSync";
export { usePendingCompletions } from "./pendingCompletion";
