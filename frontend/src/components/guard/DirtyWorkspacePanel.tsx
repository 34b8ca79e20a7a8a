// The guard's panel in the staging area: what is blocked, and the three ways on.
import { useId, useState } from "react";
import { TriangleAlert, X } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { useUiStore } from "@/stores/uiStore";
import { dirtyGuardLabel, discardAndContinue } from "./dirtyGuard";

export function DirtyWorkspacePanel() {
  const context = useUiStore((s) => s.dirtyWorkspaceContext);
  const [submitting, setSubmitting] = useState(false);
  const headingId = useId();
  if (!context) return null;
  const ui = useUiStore.getState;
  return (
    <section
      aria-labelledby={headingId}
      data-dirty-workspace-guard
      className="flex shrink-0 flex-col gap-2 border-y border-yellow-500/30 bg-yellow-500/10 p-3"
    >
      <h3 id={headingId} className="flex items-center gap-2 text-sm font-semibold text-yellow-300">
        <TriangleAlert className="h-4 w-4" aria-hidden />
        {`${dirtyGuardLabel(context)} Blocked by Uncommitted Changes`}
      </h3>
      <div className="flex flex-wrap gap-2">
        <Button variant="outline" size="sm" onClick={() => ui().setDirtyWorkspaceContext(null)}>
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
