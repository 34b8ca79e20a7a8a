// The guard's panel in the staging area: what is blocked, and the three ways on.
import { useId, useRef, useState } from "react";
import { TriangleAlert, X } from "lucide-react";
import { Button } from "@/components/ui/button";
import { useFocusWhileOpen } from "@/components/ui/focusReturn";
import { Spinner } from "@/components/ui/spinner";
import { useWorkingDirectoryStatus } from "@/stores/appStateHooks";
import { useUiStore, type DirtyWorkspaceContext } from "@/stores/uiStore";
import { dirtyGuardLabel, discardAndContinue } from "./dirtyGuard";

export function DirtyWorkspacePanel() {
  const context = useUiStore((s) => s.dirtyWorkspaceContext);
  return context ? <OpenGuard context={context} /> : null;
}

/**
 * The guard while it is up: it has the focus (on Cancel), and gives it back when it goes to the
 * control that asked for the blocked action. Escape in it is Cancel.
 */
function OpenGuard({ context }: { context: DirtyWorkspaceContext }) {
  const [submitting, setSubmitting] = useState(false);
  const headingId = useId();
  const ref = useRef<HTMLElement>(null);
  useFocusWhileOpen(true, ref);
  const ui = useUiStore.getState;
  const cancel = () => ui().setDirtyWorkspaceContext(null);
  return (
    <section
      ref={ref}
      onKeyDown={(event) => {
        if (event.key !== "Escape" || event.defaultPrevented) return;
        event.preventDefault();
        cancel();
      }}
      aria-labelledby={headingId}
      data-dirty-workspace-guard
      className="flex shrink-0 flex-col gap-2 border-y border-yellow-500/30 bg-yellow-500/10 p-3"
    >
      <h3 id={headingId} className="flex items-center gap-2 text-sm font-semibold text-yellow-300">
        <TriangleAlert className="h-4 w-4" aria-hidden />
        {`${dirtyGuardLabel(context)} Blocked by Uncommitted Changes`}
      </h3>
      <BlockingFiles />
      <div className="flex flex-wrap gap-2">
        <Button variant="outline" size="sm" onClick={cancel}>
          <X className="h-3.5 w-3.5" aria-hidden />
          Cancel
        </Button>
        <Button variant="secondary" size="sm" onClick={() => ui().addNotification("Stash functionality coming soon", "info")}>
          Stash Changes
        </Button>
        <Button
          variant="destructive"
          size="sm"
          disabled={submitting}
          onClick={async () => {
            setSubmitting(true);
            try {
              await discardAndContinue(context);
            } finally {
              setSubmitting(false);
            }
          }}
        >
          {submitting && <Spinner size="xs" className="text-destructive-foreground" />}
          Discard &amp; Continue
        </Button>
      </div>
    </section>
  );
}

/** How many blocking files the panel names before it says how many more there are. */
export const BLOCKING_FILES_SHOWN = 5;

/** The uncommitted files that block the action (staged ones, new ones included), by path. */
function BlockingFiles() {
  const files = useWorkingDirectoryStatus() ?? [];
  if (files.length === 0) return null;
  const shown = files.slice(0, BLOCKING_FILES_SHOWN);
  const more = files.length - shown.length;
  return (
    <div className="text-xs text-yellow-100/90">
      <p>{files.length === 1 ? "This file is uncommitted:" : `These ${files.length} files are uncommitted:`}</p>
      <ul aria-label="Uncommitted files" className="mt-1 flex flex-col gap-0.5">
        {shown.map((file) => (
          <li key={file.path} data-path={file.path} className="truncate font-mono">
            {file.path}
          </li>
        ))}
      </ul>
      {more > 0 && <p className="mt-1">{`and ${more} more`}</p>}
    </div>
  );
}
