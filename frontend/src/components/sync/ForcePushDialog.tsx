// Asks before a force push overwrites the remote branch.
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { TriangleAlert } from "lucide-react";
import { Button } from "@/components/ui/button";

export interface ForcePushDialogProps {
  isOpen: boolean;
  branchName: string;
  remoteName: string;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ForcePushDialog({ isOpen, branchName, remoteName, onConfirm, onCancel }: ForcePushDialogProps) {
  return (
    <AlertDialog.Root open={isOpen} onOpenChange={(open) => !open && onCancel()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/80" />
        <AlertDialog.Content className="fixed top-1/2 left-1/2 z-50 grid w-full max-w-[28rem] -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border border-border bg-background p-6 shadow-lg">
          <div className="flex items-start gap-3">
            <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-destructive/15">
              <TriangleAlert className="h-5 w-5 text-destructive" aria-hidden />
            </div>
            <div className="space-y-2">
              <AlertDialog.Title className="text-lg font-semibold">Confirm Force Push</AlertDialog.Title>
              <AlertDialog.Description className="text-sm text-muted-foreground">
                You are about to force push branch <strong className="text-foreground">{branchName}</strong> to{" "}
                <strong className="text-foreground">{remoteName}</strong>.
                <br />
                <br />
                This will overwrite the remote branch and may cause other developers to lose work.
              </AlertDialog.Description>
            </div>
          </div>
          <div className="flex justify-end gap-2">
            <AlertDialog.Cancel asChild>
              <Button variant="outline" onClick={onCancel}>
                Cancel
              </Button>
            </AlertDialog.Cancel>
            <AlertDialog.Action asChild>
              <Button variant="destructive" onClick={onConfirm}>
                Force Push
              </Button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
