import type { ReactNode } from "react";
import { Button, type ButtonProps } from "./button";
import { Tooltip, TooltipContent, TooltipTrigger } from "./tooltip";

/** A button that, while disabled, says why in a tooltip (a disabled button gets no hover itself). */
export function ReasonedButton({ enabled, reason, children, ...props }: ButtonProps & { enabled: boolean; reason: string; children: ReactNode }) {
  const button = (
    <Button {...props} disabled={!enabled}>
      {children}
    </Button>
  );
  if (enabled) return button;
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <span tabIndex={0}>{button}</span>
      </TooltipTrigger>
      <TooltipContent>{reason}</TooltipContent>
    </Tooltip>
  );
}
