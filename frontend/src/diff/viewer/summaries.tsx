// What the pane shows for content that is not text.
import { AlertTriangle } from "lucide-react";
import { cn } from "@/components/ui/cn";
import { Spinner } from "@/components/ui/spinner";
import type { ChangedFile, ConflictMetadata } from "@/types/contracts";
import type { DiffView } from "@/stores/dataCacheStore";
import { formatBytes, shortenOid, sizeChange, truncateText } from "./format";

export function PlaceholderMessage({ message, spinner = false }: { message: string; spinner?: boolean }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-4 text-center text-sm text-muted-foreground">
      {spinner && <Spinner />}
      <span>{message}</span>
    </div>
  );
}

function SizeChange({ before, after }: { before: number | null | undefined; after: number | null | undefined }) {
  const change = sizeChange(before, after);
  if (!change) return null;
  return <span className={change.grew ? "text-yellow-400" : "text-green-400"}>{change.text}</span>;
}

function SizeLine({ before, after }: { before: number | null | undefined; after: number | null | undefined }) {
  return (
    <div className="flex gap-2">
      <span>
        Size: {formatBytes(before)} → {formatBytes(after)}
      </span>
      <SizeChange before={before} after={after} />
    </div>
  );
}

const Card = ({ children, className }: { children: React.ReactNode; className?: string }) => (
  <div className={cn("m-4 flex flex-col gap-2 rounded border border-border p-4 text-sm", className)}>{children}</div>
);

export function BinaryFileView({ file }: { file: ChangedFile }) {
  return (
    <Card>
      <div className="font-semibold">Binary File</div>
      <SizeLine before={file.before_size_bytes} after={file.after_size_bytes} />
      <div className="text-muted-foreground">We don't support displaying this file as text just yet.</div>
    </Card>
  );
}

export function conflictSideTitles(metadata: ConflictMetadata) {
  const current =
    metadata.ours.type === "Branch" ? `Current Version (on '${metadata.ours.name}')` : "Current Version (detached HEAD)";
  const incoming =
    metadata.theirs.type === "Branch"
      ? `Incoming Version (from '${metadata.theirs.name}')`
      : `Incoming Version (from commit "${truncateText(metadata.theirs.title, 30)}")`;
  return { current, incoming, ancestor: "Common Ancestor" };
}

export function BinaryConflictView({ file, metadata }: { file: ChangedFile; metadata: ConflictMetadata }) {
  const cs = file.conflict_status;
  if (cs.status !== "Conflicted") return null;
  const titles = conflictSideTitles(metadata);
  return (
    <Card>
      <div className="font-semibold text-red-400">Binary File Conflict</div>
      <div>This binary file has conflicting changes that cannot be automatically merged.</div>
      <div className="rounded border border-blue-500/50 bg-blue-500/10 p-2">
        <div>{titles.current}</div>
        <div>Size: {formatBytes(cs.ours_size_bytes)}</div>
      </div>
      <div className="rounded border border-green-500/50 bg-green-500/10 p-2">
        <div>{titles.incoming}</div>
        <div>Size: {formatBytes(cs.theirs_size_bytes)}</div>
      </div>
      <div>
        {titles.ancestor} size: {formatBytes(cs.ancestor_size_bytes)}
      </div>
      <div className="text-muted-foreground">You'll need to resolve this conflict manually by choosing which version to keep.</div>
    </Card>
  );
}

export function LfsFileView({ file, view }: { file: ChangedFile; view: Extract<DiffView, { view_type: "LfsPointer" }> }) {
  const oid = view.after_oid ?? view.before_oid;
  return (
    <Card>
      <div className="font-semibold">Git LFS File</div>
      <SizeLine before={file.before_size_bytes} after={file.after_size_bytes} />
      {oid && <div className="font-mono">OID: {shortenOid(oid)}</div>}
      <div className="text-muted-foreground">
        This file is stored in Git Large File Storage (LFS). Full LFS diffs are not yet supported.
      </div>
    </Card>
  );
}

export function SubmoduleView({ view }: { view: Extract<DiffView, { view_type: "Submodule" }> }) {
  if (!view.is_initialized) {
    return (
      <Card>
        <div className="flex items-center gap-2 font-semibold">
          <AlertTriangle className="h-4 w-4 text-yellow-400" aria-hidden />
          Submodule Not Initialized
        </div>
        <div>
          This submodule has not been initialized. Run <code className="font-mono">git submodule update --init</code> to restore it.
        </div>
      </Card>
    );
  }
  const short = (oid: string | null) => (oid ? oid.slice(0, 7) : "None");
  return (
    <Card>
      <div className="font-semibold">Submodule Pointer Update</div>
      {view.url && <div className="text-muted-foreground">{view.url}</div>}
      {view.before_oid !== view.after_oid ? (
        <div className="flex gap-2 font-mono">
          <span>Parent HEAD {short(view.before_oid)}</span>
          <span>→</span>
          <span>New Checkout {short(view.after_oid)}</span>
        </div>
      ) : (
        <div>Pointer unchanged ({short(view.after_oid)})</div>
      )}
      {view.has_dirty_workdir && (
        <div className="text-yellow-400">
          <strong>Dirty Content:</strong> This submodule contains uncommitted changes. Staging this will only update the pointer,
          ignoring internal changes.
        </div>
      )}
    </Card>
  );
}

export function MultiFileSummary({ files }: { files: ChangedFile[] }) {
  const before = files.reduce((n, f) => n + (f.before_size_bytes ?? 0), 0);
  const after = files.reduce((n, f) => n + (f.after_size_bytes ?? 0), 0);
  return (
    <Card>
      <div className="font-semibold">
        {files.length} {files.length === 1 ? "file" : "files"} selected
      </div>
      <div className="flex gap-2">
        <span>
          Total Size: {formatBytes(before)} → {formatBytes(after)}
        </span>
        <SizeChange before={before} after={after} />
      </div>
      <div className="text-muted-foreground">Multi-file aggregate view. Select a single file to see its diff.</div>
    </Card>
  );
}
