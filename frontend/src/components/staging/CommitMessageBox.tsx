// A commit title with an optional description, in three modes: the working directory's commit,
// and the two halves of a split.
import { useId, useState, type ReactNode } from "react";
import { cn } from "@/components/ui/cn";

export type CommitBoxMode = "create" | "split-new" | "split-original";

export interface CommitMessageBoxProps {
  mode: CommitBoxMode;
  defaultExpanded?: boolean;
  headerContent: ReactNode;
  title: string;
  description: string;
  onTitleChange(value: string): void;
  onDescriptionChange(value: string): void;
  placeholder: string;
  isDisabled?: boolean;
}

const DOT: Record<CommitBoxMode, string> = { create: "bg-primary", "split-new": "bg-green-500", "split-original": "bg-blue-500" };

export function descriptionToggleLabel(shown: boolean, description: string): string {
  if (shown) return "Hide description";
  return description.trim() !== "" ? "Show description" : "Add description";
}

export function CommitMessageBox(p: CommitMessageBoxProps) {
  const [expanded, setExpanded] = useState(p.defaultExpanded ?? p.mode === "create");
  const id = useId();
  const disabled = !!p.isDisabled;
  const label = p.mode === "create" ? "Commit title" : p.mode === "split-new" ? "New commit title" : "Original commit title";
  return (
    <section className={cn("flex shrink-0 flex-col gap-1 border-t border-border p-2", disabled && "opacity-50")} aria-label={label}>
      <div className="flex items-center justify-between text-xs">
        <div className="flex items-center gap-2">
          <span className={cn("h-2 w-2 rounded-full", disabled ? "bg-muted-foreground" : DOT[p.mode])} aria-hidden />
          <span id={`${id}-h`}>{p.headerContent}</span>
        </div>
        <button
          type="button"
          className="text-muted-foreground hover:text-foreground disabled:pointer-events-none"
          disabled={disabled}
          onClick={() => setExpanded((x) => !x)}
        >
          {descriptionToggleLabel(expanded, p.description)}
        </button>
      </div>
      <input
        className="h-8 w-full rounded-sm border border-border bg-input px-3 text-sm outline-none focus:border-focus"
        aria-label={label}
        placeholder={p.placeholder}
        value={p.title}
        disabled={disabled}
        onChange={(e) => p.onTitleChange(e.target.value)}
      />
      {expanded && (
        <textarea
          className="min-h-[80px] w-full resize-none rounded-sm border border-border bg-input px-3 py-2 text-sm outline-none focus:border-focus"
          aria-label={p.mode === "create" ? "Commit description" : `${label.replace(" title", "")} description`}
          placeholder={p.mode === "create" ? "Commit description" : "Optional description..."}
          value={p.description}
          disabled={disabled}
          onChange={(e) => p.onDescriptionChange(e.target.value)}
        />
      )}
    </section>
  );
}
