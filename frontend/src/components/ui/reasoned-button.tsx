import type { ReactNode } from "react";
import { Button, type ButtonProps } from "./button";
import { Tooltip, TooltipContent, TooltipTrigger } from "./tooltip";

/**
 * A button that, while disabled, says why in a tooltip, on hover (over the wrapper: a disabled
 * button takes no pointer events) and on keyboard focus. Enabled or not it is the same element,
 * so a focused button keeps the focus while an operation it started runs.
 */
export function ReasonedButton({ enabled, reason, children, ...props }: ButtonProps & { enabled: boolean; reason: string; children: ReactNode }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <span className="inline-flex">
          <Button {...props} disabled={!enabled}>
            {children}
          </Button>
        </span>
      </TooltipTrigger>
      {!enabled && <TooltipContent>{reason}</TooltipContent>}
    </Tooltip>
  );
}
