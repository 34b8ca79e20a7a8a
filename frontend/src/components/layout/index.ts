export { ResizablePanelGroup, ResizablePanel, ResizablePanelResizeHandle } from "./ResizablePanelGroup";
export { computeResize, DEFAULT_MIN_SIZE, type PanelSizes, type PanelSpec } from "./panelResize";
