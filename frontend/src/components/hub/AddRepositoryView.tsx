// Adds a repository to the hub: open one from disk, clone one from a URL, or create a new one.
import { useId, useState, type ReactNode } from "react";
import { Check, FolderOpen, X } from "lucide-react";
import {
  addRepositoryToList,
  cloneRepository,
  createRepository,
  openRepository,
  pickRepositoryFolder,
} from "@/bridge/commands";
import { callCommand } from "@/components/notifications/reportFailure";
import { useNotify } from "@/components/notifications/useNotify";
import { Button } from "@/components/ui/button";
import { cn } from "@/components/ui/cn";
import { Input } from "@/components/ui/input";
import { useRepositoryEntries } from "@/stores/appStateHooks";
import { normalizePath } from "@/stores/repositoryPaths";
import { createTarget, isListed, pickerStartFolder } from "./hubRows";

type Tab = "open" | "clone" | "create";

const TABS: { id: Tab; label: string }[] = [
  { id: "open", label: "Open from Disk" },
  { id: "clone", label: "Clone from URL" },
  { id: "create", label: "Create New" },
];

export const PLACEHOLDERS = {
  openPath: "/home/user/projects/my-repo",
  parentPath: "/home/user/projects",
  cloneUrl: "https://github.com/owner/repository.git",
  projectName: "my-new-project",
};

function Field({
  label,
  value,
  onChange,
  placeholder,
  note,
  onChoose,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
  note?: ReactNode;
  onChoose?: () => void;
}) {
  const id = useId();
  return (
    <div className="space-y-1">
      <label htmlFor={id} className="text-xs font-medium">
        {label}
      </label>
      <div className="flex gap-1">
        <Input id={id} value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
        {onChoose && (
          <Button type="button" variant="outline" size="sm" className="h-8" onClick={onChoose}>
            <FolderOpen className="h-3.5 w-3.5" aria-hidden />
            Choose
          </Button>
        )}
      </div>
      {note && <p className="text-xs text-muted-foreground">{note}</p>}
    </div>
  );
}

/**
 * The form's default button: Enter in one of its fields clicks it, as in any form, and a refused
 * (disabled) click submits nothing.
 */
function SubmitButton({ label, disabled, onClick }: { label: string; disabled: boolean; onClick: () => void }) {
  return (
    <Button type="submit" className="w-full" disabled={disabled} onClick={onClick}>
      <Check className="h-4 w-4" aria-hidden />
      {label}
    </Button>
  );
}

export function AddRepositoryView({ onBack }: { onBack: () => void }) {
  const entries = useRepositoryEntries();
  const notify = useNotify();
  const [tab, setTab] = useState<Tab>("open");
  const [cloneUrl, setCloneUrl] = useState("");
  const [clonePath, setClonePath] = useState("");
  const [openPath, setOpenPath] = useState("");
  const [createPath, setCreatePath] = useState("");
  const [projectName, setProjectName] = useState("");

  const choose = (set: (value: string) => void) => async () => {
    const picked = await pickRepositoryFolder(pickerStartFolder(entries));
    if (picked !== null) set(normalizePath(picked));
  };

  const openFromDisk = async () => {
    if (!openPath) return;
    const path = normalizePath(openPath);
    if (isListed(entries, path)) {
      notify.info("Repository already in list");
    } else {
      const added = await callCommand("Failed to add repository:", () => addRepositoryToList(path));
      if (!added.success) return;
    }
    const opened = await callCommand("Failed to open repository:", () => openRepository(path));
    if (opened.success) onBack();
  };

  const clone = async () => {
    if (!cloneUrl || !clonePath) return;
    const started = await callCommand("Failed to start clone:", () => cloneRepository(cloneUrl, normalizePath(clonePath)));
    if (!started.success) return;
    notify.success(`Clone started: ${cloneUrl}`);
    onBack();
  };

  const create = async () => {
    if (!createPath || !projectName) return;
    const path = createTarget(createPath, projectName);
    if (isListed(entries, path)) {
      notify.error("A repository at this path already exists in the list");
      return;
    }
    const created = await callCommand("Failed to create repository:", () => createRepository(path));
    if (!created.success) return;
    notify.success(`Repository created at ${path}`);
    onBack();
  };

  return (
    <div className="flex h-full flex-col" style={{ animation: "add-view-in 300ms ease-out" }}>
      <div className="flex shrink-0 items-center justify-between border-b border-border px-3 py-2">
        <h2 className="text-sm font-semibold">Add Repository</h2>
        <Button variant="outline" size="sm" onClick={onBack}>
          <X className="h-3.5 w-3.5" aria-hidden />
          Cancel
        </Button>
      </div>
      <div role="tablist" aria-label="Add Repository" className="flex shrink-0 border-b border-border">
        {TABS.map(({ id, label }) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            className={cn(
              "flex-1 border-b-2 px-2 py-2 text-xs",
              tab === id ? "border-primary text-foreground" : "border-transparent text-muted-foreground hover:text-foreground",
            )}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      {/* A form, so that Enter in a field submits what the tab's button does; the page never navigates. */}
      <form role="tabpanel" className="min-h-0 flex-1 space-y-4 overflow-y-auto p-3" onSubmit={(e) => e.preventDefault()}>
        {tab === "open" && (
          <>
            <Field
              label="Repository Path"
              value={openPath}
              onChange={setOpenPath}
              placeholder={PLACEHOLDERS.openPath}
              note="Enter the path to an existing Git repository"
              onChoose={choose(setOpenPath)}
            />
            <SubmitButton label="Open Repository" disabled={!openPath} onClick={() => void openFromDisk()} />
          </>
        )}
        {tab === "clone" && (
          <>
            <Field
              label="Repository Path"
              value={clonePath}
              onChange={setClonePath}
              placeholder={PLACEHOLDERS.parentPath}
              note="Repository will be cloned to this directory"
              onChoose={choose(setClonePath)}
            />
            <Field
              label="Repository URL"
              value={cloneUrl}
              onChange={setCloneUrl}
              placeholder={PLACEHOLDERS.cloneUrl}
              note="Enter the URL of the Git repository to clone"
            />
            <SubmitButton label="Clone Repository" disabled={!cloneUrl || !clonePath} onClick={() => void clone()} />
          </>
        )}
        {tab === "create" && (
          <>
            <Field
              label="Repository Path"
              value={createPath}
              onChange={setCreatePath}
              placeholder={PLACEHOLDERS.parentPath}
              note={
                createPath && projectName
                  ? `The project will be created at: ${createTarget(createPath, projectName)}`
                  : "The project will be created at: Choose parent directory and project name"
              }
              onChoose={choose(setCreatePath)}
            />
            <Field label="Project Name" value={projectName} onChange={setProjectName} placeholder={PLACEHOLDERS.projectName} />
            <SubmitButton
              label="Create Repository"
              disabled={!createPath || !projectName}
              onClick={() => void create()}
            />
          </>
        )}
      </form>
    </div>
  );
}
