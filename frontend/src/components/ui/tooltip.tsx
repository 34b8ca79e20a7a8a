import * as React from "react";
import * as TooltipPrimitive from "@radix-ui/react-tooltip";
import { cn } from "./cn";

export const TooltipProvider = TooltipPrimitive.Provider;
export const Tooltip = TooltipPrimitive.Root;
export const TooltipTrigger = TooltipPrimitive.Trigger;

export const TooltipContent = React.forwardRef<
  React.ElementRef<typeof TooltipPrimitive.Content>,
  React.ComponentPropsWithoutRef<typeof TooltipPrimitive.Content>
>(({ className, sideOffset = 4, ...props }, ref) => (
  <TooltipPrimitive.Portal>
    <TooltipPrimitive.Content
      ref={ref}
      sideOffset={sideOffset}
      className={cn(
        // A label, never a target: clicks go to what lies beneath.
        "pointer-events-none z-50 overflow-hidden rounded-md border border-border bg-panel px-2 py-1 text-xs text-foreground shadow-md",
        className,
      )}
      {...props}
    />
  </TooltipPrimitive.Portal>
));
TooltipContent.displayName = "TooltipContent";

/**
 * A tooltip for an element that cannot take focus, built only once the pointer first reaches
 * it. A virtual list mounts a new set of rows at every jump, and a full tooltip per avatar, name
 * and date was most of what that cost; until hovered this is one state hook. `off` shows the
 * element alone (during a drag, say). The text is made only when needed.
 */
export function HoverTooltip({ text, off = false, children }: { text: () => React.ReactNode; off?: boolean; children: React.ReactElement }) {
  const [armed, setArmed] = React.useState(false);
  if (off) return children;
  if (!armed) {
    const own = children.props as { onPointerEnter?: (e: React.PointerEvent) => void };
    return React.cloneElement(children, {
      onPointerEnter: (e: React.PointerEvent) => {
        own.onPointerEnter?.(e);
        setArmed(true);
      },
    } as Partial<unknown>);
  }
  return (
    <Tooltip>
      <TooltipTrigger asChild>{children}</TooltipTrigger>
      <TooltipContent>{text()}</TooltipContent>
    </Tooltip>
  );
}
