export * from "./decode";
export * from "./lineMeta";
export * from "./utf8";
export { DiffTextDocument, type HighlightRange } from "./DiffTextDocument";
export { LineStringCache } from "./LineStringCache";
