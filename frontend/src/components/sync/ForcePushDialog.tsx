// Asks before a force push overwrites the remote branch.
import { WarningDialog } from "@/components/ui/warning-dialog";

export interface ForcePushDialogProps {
  isOpen: boolean;
  branchName: string;
  remoteName: string;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ForcePushDialog({ isOpen, branchName, remoteName, onConfirm, onCancel }: ForcePushDialogProps) {
  return (
    <WarningDialog isOpen={isOpen} title="Confirm Force Push" confirmLabel="Force Push" onConfirm={onConfirm} onCancel={onCancel}>
      You are about to force push branch <strong className="text-foreground">{branchName}</strong> to{" "}
      <strong className="text-foreground">{remoteName}</strong>.
      <br />
      <br />
      This will overwrite the remote branch and may cause other developers to lose work.
    </WarningDialog>
  );
}
