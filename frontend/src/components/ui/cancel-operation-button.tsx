import { X } from "lucide-react";
import { Button } from "./button";
import { Tooltip, TooltipContent, TooltipTrigger } from "./tooltip";

/** The small "Cancel operation" button beside a running operation's progress. */
export function CancelOperationButton({ onCancel, iconClassName = "h-4 w-4" }: { onCancel: () => void; iconClassName?: string }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button variant="ghost" size="icon" aria-label="Cancel operation" className="h-6 w-6" onClick={onCancel}>
          <X className={iconClassName} />
        </Button>
      </TooltipTrigger>
      <TooltipContent>Cancel operation</TooltipContent>
    </Tooltip>
  );
}
