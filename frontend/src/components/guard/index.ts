export { DirtyWorkspacePanel } from "./DirtyWorkspacePanel";
export { dirtyGuardLabel, discardAndContinue } from "./dirtyGuard";
