import type { ReactNode } from "react";
import { cn } from "./cn";

export function PanelHeader({ children, className }: { children?: ReactNode; className?: string }) {
  return (
    <div
      className={cn(
        "flex h-[var(--panel-header-height)] shrink-0 items-center justify-between border-b border-border p-2",
        className,
      )}
    >
      {children}
    </div>
  );
}
