// Asks before an undo takes back a commit that is already on the upstream: the remote keeps it,
// and the branch ends behind it (the sync button then offers a pull that brings it back).
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { TriangleAlert } from "lucide-react";
import { Button } from "@/components/ui/button";
import { useUiStore } from "@/stores/uiStore";
import { answerPublishedUndo } from "./undoRequest";

export function PublishedUndoDialog() {
  const asked = useUiStore((s) => s.publishedUndo);
  const short = asked?.commitId.slice(0, 7) ?? "";
  return (
    <AlertDialog.Root open={asked !== null} onOpenChange={(open) => !open && void answerPublishedUndo(false)}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/80" />
        <AlertDialog.Content className="fixed top-1/2 left-1/2 z-50 grid w-full max-w-[28rem] -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border border-border bg-background p-6 shadow-lg">
          <div className="flex items-start gap-3">
            <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-destructive/15">
              <TriangleAlert className="h-5 w-5 text-destructive" aria-hidden />
            </div>
            <div className="space-y-2">
              <AlertDialog.Title className="text-lg font-semibold">Undo a Published Commit?</AlertDialog.Title>
              <AlertDialog.Description className="text-sm text-muted-foreground">
                The commit {asked?.title ? <strong className="text-foreground">{asked.title}</strong> : null} ({short}) is
                already on <strong className="text-foreground">{asked?.upstream}</strong>.
                <br />
                <br />
                Undoing it takes it off this branch only: the remote keeps it, and the branch will be behind it, so
                the next sync offers to pull it back.
              </AlertDialog.Description>
            </div>
          </div>
          <div className="flex justify-end gap-2">
            <AlertDialog.Cancel asChild>
              <Button variant="outline">Cancel</Button>
            </AlertDialog.Cancel>
            <AlertDialog.Action asChild>
              <Button variant="destructive" onClick={() => void answerPublishedUndo(true)}>
                Undo Anyway
              </Button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
