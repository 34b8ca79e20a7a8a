import * as React from "react";
import { cn } from "./cn";

const fieldClasses =
  "w-full rounded-sm border border-border bg-input px-3 text-sm text-foreground select-text placeholder:text-muted-foreground hover:border-focus focus-visible:outline-none focus-visible:border-focus disabled:cursor-not-allowed disabled:opacity-50";

export const Input = React.forwardRef<HTMLInputElement, React.InputHTMLAttributes<HTMLInputElement>>(
  ({ className, type = "text", ...props }, ref) => (
    <input ref={ref} type={type} className={cn("flex h-8 py-1", fieldClasses, className)} {...props} />
  ),
);
Input.displayName = "Input";

export const Textarea = React.forwardRef<HTMLTextAreaElement, React.TextareaHTMLAttributes<HTMLTextAreaElement>>(
  ({ className, ...props }, ref) => (
    <textarea ref={ref} className={cn("flex min-h-[80px] resize-none py-2", fieldClasses, className)} {...props} />
  ),
);
Textarea.displayName = "Textarea";
