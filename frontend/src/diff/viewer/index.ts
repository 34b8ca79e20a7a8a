export { RightPanel } from "./RightPanel";
export { DiffPanel } from "./DiffPanel";
export { useDiffPresentation } from "./useDiffPresentation";
