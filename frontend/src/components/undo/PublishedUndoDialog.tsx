// Asks before an undo takes back a commit that is already on the upstream: the remote keeps it,
// and the branch ends behind it (the sync button then offers a pull that brings it back).
import { WarningDialog } from "@/components/ui/warning-dialog";
import { useUiStore } from "@/stores/uiStore";
import { answerPublishedUndo } from "./undoRequest";

export function PublishedUndoDialog() {
  const asked = useUiStore((s) => s.publishedUndo);
  const short = asked?.commitId.slice(0, 7) ?? "";
  return (
    <WarningDialog
      isOpen={asked !== null}
      title="Undo a Published Commit?"
      confirmLabel="Undo Anyway"
      onConfirm={() => void answerPublishedUndo(true)}
      onCancel={() => void answerPublishedUndo(false)}
    >
      The commit {asked?.title ? <strong className="text-foreground">{asked.title}</strong> : null} ({short}) is already on{" "}
      <strong className="text-foreground">{asked?.upstream}</strong>.
      <br />
      <br />
      Undoing it takes it off this branch only: the remote keeps it, and the branch will be behind it, so the next sync
      offers to pull it back.
    </WarningDialog>
  );
}
