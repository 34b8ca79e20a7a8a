import { Check, Minus } from "lucide-react";
import { cn } from "@/components/ui/cn";
import { nextCheckboxState, type CheckboxState } from "./fileListModel";

export interface StageCheckboxProps {
  state: CheckboxState;
  onStateChange(state: CheckboxState): void;
  onDragStart?(state: CheckboxState): void;
  onDragEnter?(): void;
  isDragging?: boolean;
  disabled?: boolean;
  /** Why the box is disabled, shown on hover and read with its name. */
  disabledReason?: string;
  label: string;
}

/** A tri-state box that acts on press (so a drag over several boxes can follow). */
export function StageCheckbox({ state, onStateChange, onDragStart, onDragEnter, isDragging, disabled, disabledReason, label }: StageCheckboxProps) {
  return (
    <span
      role="checkbox"
      aria-checked={state === "staged" ? "true" : state === "indeterminate" ? "mixed" : "false"}
      aria-label={disabled && disabledReason ? `${label}: ${disabledReason}` : label}
      aria-disabled={disabled || undefined}
      title={disabled ? disabledReason : undefined}
      tabIndex={disabled ? -1 : 0}
      className={cn(
        "flex h-4 w-4 shrink-0 items-center justify-center rounded-sm border border-border bg-input",
        state !== "unstaged" && "border-primary bg-primary text-primary-foreground",
        disabled ? "opacity-50" : "cursor-pointer",
      )}
      onMouseDown={(e) => {
        e.preventDefault();
        e.stopPropagation();
        if (disabled || e.button !== 0) return;
        const next = nextCheckboxState(state);
        onStateChange(next);
        onDragStart?.(next);
      }}
      onKeyDown={(e) => {
        if (disabled || (e.key !== " " && e.key !== "Enter")) return;
        e.preventDefault();
        onStateChange(nextCheckboxState(state));
      }}
      onMouseEnter={() => {
        if (isDragging && !disabled) onDragEnter?.();
      }}
    >
      {state === "staged" && <Check className="h-3 w-3" aria-hidden />}
      {state === "indeterminate" && <Minus className="h-3 w-3" aria-hidden />}
    </span>
  );
}
