// The command palette: the application's commands with their shortcuts.
import { Construction } from "lucide-react";
import { SearchablePanel } from "@/components/frame/SidePanel";
import { useUiStore } from "@/stores/uiStore";
import { fetchOrigin, placeholder, toggleOptions, togglePalette, undoLastCommit } from "./paletteActions";

export const PALETTE_WIDTH = 500;

export interface PaletteEntry {
  title: string;
  description: string;
  shortcut?: string;
  action: () => void;
  searchText: string;
}

const placeholderEntry = (title: string, description: string, searchText: string): PaletteEntry => ({
  title,
  description,
  action: () => placeholder(title),
  searchText,
});

export const PALETTE_ENTRIES: PaletteEntry[] = [
  placeholderEntry("Commit Changes", "Create a new commit with staged changes", "commit changes stage create new"),
  placeholderEntry("Stage All Files", "Stage all modified files for commit", "stage all files modified commit"),
  placeholderEntry("Create Branch", "Create a new branch from current commit", "create new branch checkout switch"),
  {
    title: "Toggle Command Palette",
    description: "Open or close the command palette",
    shortcut: "Ctrl+P",
    action: togglePalette,
    searchText: "toggle command palette open close",
  },
  {
    title: "Undo Last Commit",
    description: "Undo the most recent commit (keep changes)",
    shortcut: "Ctrl+Shift+Z",
    action: () => void undoLastCommit(),
    searchText: "undo revert last commit reset soft",
  },
  {
    title: "Fetch Changes",
    description: "Fetch latest changes from remote",
    shortcut: "Ctrl+Shift+F",
    action: () => void fetchOrigin(),
    searchText: "fetch remote changes origin sync",
  },
  {
    title: "Toggle Settings",
    description: "Open or close application settings",
    shortcut: "Ctrl+,",
    action: toggleOptions,
    searchText: "toggle show settings preferences config options",
  },
];

/** Runs the entry; the palette closes unless the action opened another panel or closed it. */
export function chooseEntry(entry: PaletteEntry): void {
  entry.action();
  const ui = useUiStore.getState();
  if (ui.activePanel === "commandPalette") ui.setActivePanel("none");
}

function EntryRow({ entry }: { entry: PaletteEntry }) {
  return (
    <div className="flex cursor-default items-center gap-3 px-3 py-2 hover:bg-accent">
      <div className="min-w-0 flex-1">
        <div className="text-sm font-medium">{entry.title}</div>
        <div className="truncate text-xs text-muted-foreground">{entry.description}</div>
      </div>
      {entry.shortcut && (
        <kbd className="shrink-0 rounded-sm border border-border px-1.5 py-0.5 font-sans text-xs text-muted-foreground">
          {entry.shortcut}
        </kbd>
      )}
    </div>
  );
}

export function CommandPalette() {
  const isOpen = useUiStore((s) => s.activePanel === "commandPalette");
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  return (
    <SearchablePanel
      isOpen={isOpen}
      onClose={() => setActivePanel("none")}
      items={PALETTE_ENTRIES}
      itemKey={(entry) => entry.title}
      renderItem={(entry) => <EntryRow entry={entry} />}
      onItemSelect={chooseEntry}
      searchPlaceholder="Search commands..."
      panelTitle="Command Palette"
      panelWidth={PALETTE_WIDTH}
      headerContent={
        <div className="m-2 flex items-start gap-2 rounded-sm bg-amber-500/10 px-2 py-1.5 text-xs text-amber-400">
          <Construction className="mt-0.5 h-3.5 w-3.5 shrink-0" aria-hidden />
          <span>
            <strong>Preview:</strong> Some commands are placeholders. Working commands have shortcuts.
          </span>
        </div>
      }
    />
  );
}
