// The message of a squash: prefilled from the commits, edited, then sent.
import { useEffect, useState } from "react";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { Input, Textarea } from "@/components/ui/input";
import { Spinner } from "@/components/ui/spinner";
import type { BackendError, CachedCommit, CommandResult, CommitMessage } from "@/types/contracts";

export function squashPrefill(sourceCommits: CachedCommit[], targetCommit: CachedCommit): { title: string; body: string } {
  const title = `Squash ${sourceCommits.map((c) => `"${c.title}"`).join(", ")} into "${targetCommit.title}"`;
  const body = [targetCommit, ...sourceCommits]
    .map((c) => c.body ?? "")
    .filter((b) => b !== "")
    .join("\n---\n");
  return { title, body };
}

/** The text of a refusal in the dialog's error box. */
export function squashErrorText(error: BackendError): string {
  if ("Panic" in error) return error.Panic.message;
  if ("BranchNotFound" in error) return `Branch not found: ${error.BranchNotFound.name}`;
  if ("CommitNotFound" in error) return `Commit not found: ${error.CommitNotFound.oid}`;
  if ("Generic" in error) return error.Generic;
  const value = Object.values(error)[0] as unknown;
  if (typeof value === "string") return value;
  const message = (value as { message?: unknown } | null)?.message;
  return typeof message === "string" ? message : JSON.stringify(value);
}

export interface SquashDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onConfirm: (message: CommitMessage) => Promise<CommandResult<null>>;
  sourceCommits: CachedCommit[];
  targetCommit: CachedCommit;
}

export function SquashDialog({ open, onOpenChange, onConfirm, sourceCommits, targetCommit }: SquashDialogProps) {
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);

  useEffect(() => {
    if (!open) return;
    const prefill = squashPrefill(sourceCommits, targetCommit);
    setTitle(prefill.title);
    setBody(prefill.body);
    setError(null);
    setSubmitting(false);
  }, [open, sourceCommits, targetCommit]);

  const submit = async () => {
    setSubmitting(true);
    setError(null);
    let result: CommandResult<null>;
    try {
      result = await onConfirm({ title, body });
    } catch (e) {
      result = { success: false, error: { Generic: e instanceof Error ? e.message : String(e) } };
    }
    setSubmitting(false);
    if (result.success) onOpenChange(false);
    else setError(squashErrorText(result.error));
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-[640px]">
        <DialogHeader>
          <DialogTitle>Squash Commits</DialogTitle>
          <DialogDescription>
            {`This will combine ${sourceCommits.length} commit(s) into "${targetCommit.title}". Edit the new commit message below.`}
          </DialogDescription>
        </DialogHeader>
        <Input aria-label="Commit title" placeholder="Commit title" value={title} onChange={(e) => setTitle(e.target.value)} />
        <Textarea
          aria-label="Commit description"
          placeholder="Commit description"
          className="h-48 font-mono"
          value={body}
          onChange={(e) => setBody(e.target.value)}
        />
        {error !== null && (
          <div role="alert" className="rounded-sm border border-destructive/50 bg-destructive/10 p-2 text-sm">
            <div className="font-semibold">Error</div>
            <div>{error}</div>
          </div>
        )}
        <DialogFooter>
          <Button variant="outline" disabled={submitting} onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button disabled={submitting} onClick={() => void submit()}>
            {submitting && <Spinner size="xs" className="text-primary-foreground" />}
            Squash
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
