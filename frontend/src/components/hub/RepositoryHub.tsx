// The side panel from which the user chooses the open repository.
import { useState } from "react";
import { Download, Plus, Trash2 } from "lucide-react";
import { cancelLifecycleOperation, openRepository, removeRepositoryFromList } from "@/bridge/commands";
import { SearchablePanel, SidePanel } from "@/components/frame/SidePanel";
import { callCommand } from "@/components/notifications/reportFailure";
import { Button } from "@/components/ui/button";
import { CancelOperationButton } from "@/components/ui/cancel-operation-button";
import { cn } from "@/components/ui/cn";
import { ItemContextMenu } from "@/components/ui/item-context-menu";
import { useRepositoryEntries, useRepositoryPath } from "@/stores/appStateHooks";
import { pathKey, repoDisplayName } from "@/stores/repositoryPaths";
import { useUiStore } from "@/stores/uiStore";
import type { CommandResult } from "@/types/contracts";
import { AddRepositoryView } from "./AddRepositoryView";
import { useFinishedClones } from "./cloneCompletion";
import { backgroundOperations, hubRows, relativeTime, type HubRow, type ProvisioningEntry } from "./hubRows";

export const HUB_WIDTH = 420;

/** Runs a request whose failure is only worth a console line. */
async function logFailure(call: () => Promise<CommandResult<unknown>>, failed: string, threw = failed) {
  try {
    const result = await call();
    if (!result.success) console.error(failed, result.error);
  } catch (failure) {
    console.error(threw, failure);
  }
}

function RepositoryRow({ row, isOpen }: { row: HubRow; isOpen: boolean }) {
  return (
    <ItemContextMenu
      items={[
        {
          label: "Remove from list",
          icon: <Trash2 className="h-4 w-4" aria-hidden />,
          onSelect: () => void logFailure(() => removeRepositoryFromList(row.path), "Failed to remove repository:"),
        },
      ]}
    >
      <div
        aria-current={isOpen ? "true" : undefined}
        title={row.path}
        className={cn(
          "flex cursor-default items-center gap-2 px-3 py-1.5 text-sm",
          isOpen ? "bg-selection text-white" : "hover:bg-accent",
        )}
      >
        <span className="flex w-2 shrink-0 justify-center">
          {row.isActive && <span aria-label="Active" className="h-2 w-2 rounded-full bg-green-500" />}
        </span>
        <span className="min-w-0 flex-1 truncate">
          <span className="text-sm">{row.name}</span> <span className="text-xs text-muted-foreground">{row.path}</span>
        </span>
        <span className="w-16 shrink-0 text-right text-xs text-muted-foreground">{relativeTime(row.lastOpened)}</span>
      </div>
    </ItemContextMenu>
  );
}

/** A clone's card; a finished one (drawn at 100% for a moment) has nothing left to cancel. */
function BackgroundOperationCard({ entry, finished = false }: { entry: ProvisioningEntry; finished?: boolean }) {
  const percent = Math.max(0, Math.min(1, entry.progress_percent)) * 100;
  const name = repoDisplayName(entry.path);
  return (
    <div role="group" aria-label={name} className="flex items-start gap-2 rounded-md border border-border bg-panel p-2">
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2 text-sm">
          <Download className="h-4 w-4 shrink-0 text-blue-400" aria-hidden />
          <span className="truncate">{name}</span>
        </div>
        <div className="mt-1 truncate text-xs text-muted-foreground">{entry.current_step}</div>
        <div className="mt-1 flex items-center gap-2">
          <div
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(percent)}
            className="h-1 flex-1 overflow-hidden rounded-full bg-muted"
          >
            <div className="h-full rounded-full bg-blue-500 transition-[width] duration-300" style={{ width: `${percent}%` }} />
          </div>
          <span className="text-xs text-muted-foreground">{Math.round(percent)}%</span>
        </div>
      </div>
      {!finished && (
        <CancelOperationButton
          iconClassName="h-3.5 w-3.5"
          onCancel={() => void logFailure(() => cancelLifecycleOperation(entry.operation_id), "Failed to cancel operation:")}
        />
      )}
    </div>
  );
}

/** The hub while it is open; a new instance each time it opens, so it starts on an unfiltered list. */
function OpenRepositoryHub() {
  const entries = useRepositoryEntries();
  const repositoryPath = useRepositoryPath();
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  const [showAdd, setShowAdd] = useState(false);
  // Back from the add view, the focus returns to the Add button that opened it.
  const [backFromAdd, setBackFromAdd] = useState(false);
  const rows = hubRows(entries);
  const operations = backgroundOperations(entries);
  const running = new Set(operations.map((e) => e.operation_id));
  const finished = useFinishedClones((s) => s.cards).filter((c) => !running.has(c.operation_id));
  const openKey = repositoryPath ? pathKey(repositoryPath) : null;
  const close = () => setActivePanel("none");

  if (showAdd) {
    return (
      <SidePanel isOpen width={HUB_WIDTH} label="Add Repository">
        <AddRepositoryView
          onBack={() => {
            setShowAdd(false);
            setBackFromAdd(true);
          }}
        />
      </SidePanel>
    );
  }

  const select = (row: HubRow) => {
    setActivePanel("none");
    void callCommand("Failed to open repository:", () => openRepository(row.path));
  };

  return (
    <SearchablePanel
      isOpen
      onClose={close}
      items={rows}
      itemKey={(row) => row.path}
      renderItem={(row) => <RepositoryRow row={row} isOpen={openKey !== null && pathKey(row.path) === openKey} />}
      onItemSelect={select}
      searchPlaceholder="Filter repositories..."
      panelTitle="Repository Hub"
      emptyText="No repositories yet: add one with Add"
      panelWidth={HUB_WIDTH}
      headerActions={
        <Button size="sm" className="h-7" data-autofocus={backFromAdd || undefined} onClick={() => setShowAdd(true)}>
          <Plus className="h-3.5 w-3.5" aria-hidden />
          Add
        </Button>
      }
      extraContent={
        operations.length + finished.length > 0 && (
          <section aria-label="Background Operations" className="shrink-0 space-y-2 border-t border-border p-2">
            <h3 className="text-xs font-semibold text-muted-foreground">Background Operations</h3>
            {operations.map((entry) => (
              <BackgroundOperationCard key={entry.operation_id} entry={entry} />
            ))}
            {finished.map((entry) => (
              <BackgroundOperationCard key={entry.operation_id} entry={entry} finished />
            ))}
          </section>
        )
      }
    />
  );
}

export function RepositoryHub() {
  const isOpen = useUiStore((s) => s.activePanel === "repositoryHub");
  return isOpen ? <OpenRepositoryHub /> : null;
}
