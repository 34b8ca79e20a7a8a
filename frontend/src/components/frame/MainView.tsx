// The main area: the hub while no repository is ready, else the four panels of the workflow view.
import type { ReactNode } from "react";
import { ResizablePanel, ResizablePanelGroup, ResizablePanelResizeHandle } from "@/components/layout";
import { HubView } from "@/components/status/HubView";
import { useMainView } from "@/stores/appStateHooks";
import { useWorkspaceLayoutStore } from "@/stores/layoutStore";

export const WORKFLOW_PANELS = [
  { id: "workspace", minSize: 200, className: "bg-panel" },
  { id: "reference", minSize: 200, className: "bg-background" },
  { id: "staging", minSize: 300, className: "bg-panel" },
  { id: "terminal", minSize: 300, className: "bg-panel" },
] as const;

export type WorkflowPanelId = (typeof WORKFLOW_PANELS)[number]["id"];

export function WorkflowView({ panels = {} }: { panels?: Partial<Record<WorkflowPanelId, ReactNode>> }) {
  const panelSizes = useWorkspaceLayoutStore((s) => s.panelSizes);
  const setPanelSizes = useWorkspaceLayoutStore((s) => s.setPanelSizes);
  const children: ReactNode[] = [];
  WORKFLOW_PANELS.forEach(({ id, minSize, className }, i) => {
    if (i > 0) children.push(<ResizablePanelResizeHandle key={`handle-${id}`} />);
    children.push(
      <ResizablePanel key={id} id={id} minSize={minSize} className={className}>
        {panels[id]}
      </ResizablePanel>,
    );
  });
  return (
    <ResizablePanelGroup direction="horizontal" initialSizes={panelSizes} onLayout={setPanelSizes}>
      {children}
    </ResizablePanelGroup>
  );
}

export function MainView({ workflowPanels }: { workflowPanels?: Partial<Record<WorkflowPanelId, ReactNode>> }) {
  const { view } = useMainView();
  return <div className="h-full">{view === "workflow" ? <WorkflowView panels={workflowPanels} /> : <HubView />}</div>;
}
