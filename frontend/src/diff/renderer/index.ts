export { DiffRenderer, type DiffRendererProps } from "./DiffRenderer";
export { languageForPath } from "./languageForPath";
