// The layer over the main area: the backdrop of an open side panel, and the panels themselves.
import type { ReactNode } from "react";
import { useUiStore } from "@/stores/uiStore";

export function OverlayLayer({ children }: { children?: ReactNode }) {
  const activePanel = useUiStore((s) => s.activePanel);
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  return (
    <>
      {activePanel !== "none" && (
        <div
          data-backdrop
          aria-hidden
          className="absolute inset-0 z-30 bg-black/40"
          style={{ animation: "backdrop-in 200ms ease-out" }}
          onClick={() => setActivePanel("none")}
        />
      )}
      {children}
    </>
  );
}
