// Minimize, maximize and close: the undecorated window's own buttons.
import type { ComponentType } from "react";
import { Minus, Square, X } from "lucide-react";
import { appWindow } from "@/bridge/host";
import { callHost } from "@/components/notifications/reportFailure";
import { cn } from "@/components/ui/cn";

interface WindowButton {
  label: string;
  icon: ComponentType<{ className?: string }>;
  action: () => Promise<unknown>;
  hover: string;
}

const BUTTONS: WindowButton[] = [
  { label: "Minimize", icon: Minus, action: appWindow.minimize, hover: "hover:bg-accent hover:text-accent-foreground" },
  { label: "Maximize", icon: Square, action: appWindow.toggleMaximize, hover: "hover:bg-accent hover:text-accent-foreground" },
  { label: "Close", icon: X, action: appWindow.close, hover: "hover:bg-destructive hover:text-destructive-foreground" },
];

export function WindowControls() {
  return (
    <div className="flex h-full shrink-0">
      {BUTTONS.map(({ label, icon: Icon, action, hover }) => (
        <button
          key={label}
          type="button"
          aria-label={label}
          title={label}
          className={cn(
            "inline-flex h-full w-[46px] items-center justify-center text-foreground transition-colors focus-visible:outline-none focus-visible:ring-1 focus-visible:ring-ring focus-visible:ring-inset",
            hover,
          )}
          onClick={() => void callHost(`Could not ${label.toLowerCase()} the window:`, action)}
        >
          <Icon className={label === "Maximize" ? "h-3 w-3" : "h-4 w-4"} />
        </button>
      ))}
    </div>
  );
}
