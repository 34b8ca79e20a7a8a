// The title bar the page draws for its undecorated window.
import { useEffect, useState, type ReactNode } from "react";
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { ChevronDown, FolderGit2, Menu, Search, Undo } from "lucide-react";
import { getVersion } from "@/bridge/host";
import { Button } from "@/components/ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { useRepositoryEntries, useRepositoryPath } from "@/stores/appStateHooks";
import { pathKey, repoDisplayName } from "@/stores/repositoryPaths";
import { useUiStore } from "@/stores/uiStore";
import type { RepositoryEntry } from "@/types/contracts";
import { WindowControls } from "./WindowControls";
import { MenuContent } from "@/components/ui/menu-content";
import { undoLastCommit } from "@/components/palette/paletteActions";

export const COMMAND_PALETTE_SHORTCUT = "Ctrl+P";
export const UNDO_LAST_COMMIT_SHORTCUT = "Ctrl+Shift+Z";

function IconButton({ label, tooltip, onClick, children }: { label: string; tooltip?: string; onClick?: () => void; children: ReactNode }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button variant="ghost" size="icon" aria-label={label} className="h-7 w-7" onClick={onClick}>
          {children}
        </Button>
      </TooltipTrigger>
      <TooltipContent>{tooltip ?? label}</TooltipContent>
    </Tooltip>
  );
}

const menuItem =
  "flex cursor-default items-center rounded-sm px-2 py-1.5 text-sm outline-none select-none data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[highlighted]:bg-accent";

export function ApplicationMenu() {
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  const [version, setVersion] = useState("");
  useEffect(() => {
    let live = true;
    getVersion().then(
      (v) => live && setVersion(v),
      (failure) => {
        console.error("Failed to get the application version:", failure);
        if (live) setVersion("unknown");
      },
    );
    return () => {
      live = false;
    };
  }, []);
  // The menu gives the focus back to its button when it closes; that focus is no hover and shows
  // no tooltip (one left standing would lie over the branch selector).
  const [tooltipOpen, setTooltipOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [quiet, setQuiet] = useState(false);
  return (
    <DropdownMenu.Root
      onOpenChange={(open) => {
        setMenuOpen(open);
        setTooltipOpen(false);
        if (!open) setQuiet(true);
      }}
    >
      <Tooltip open={tooltipOpen && !menuOpen} onOpenChange={(open) => setTooltipOpen(open && !quiet)}>
        <TooltipTrigger asChild>
          <DropdownMenu.Trigger asChild>
            <Button
              variant="ghost"
              size="icon"
              aria-label="Application Menu"
              className="h-7 w-7"
              onPointerLeave={() => setQuiet(false)}
              onBlur={() => setQuiet(false)}
            >
              <Menu className="h-4 w-4" />
            </Button>
          </DropdownMenu.Trigger>
        </TooltipTrigger>
        <TooltipContent>Application Menu</TooltipContent>
      </Tooltip>
      <DropdownMenu.Portal>
        <MenuContent
          align="start"
          sideOffset={4}
          className="z-50 min-w-[12rem] rounded-md border border-border bg-panel p-1 text-foreground shadow-md"
        >
          <DropdownMenu.Item className={menuItem} onSelect={() => setActivePanel("commandPalette")}>
            Command Palette...
          </DropdownMenu.Item>
          <DropdownMenu.Item className={menuItem} onSelect={() => setActivePanel("options")}>
            Options...
          </DropdownMenu.Item>
          <DropdownMenu.Item className={menuItem} disabled>
            Setup...
          </DropdownMenu.Item>
          <DropdownMenu.Separator className="my-1 h-px bg-border" />
          <DropdownMenu.Item className="px-2 py-1 text-xs text-muted-foreground" disabled>
            Version: {version || "..."}
          </DropdownMenu.Item>
        </MenuContent>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

/** The name of the open repository's entry, or null when there is none. */
export function currentRepositoryName(repositoryPath: string | null, entries: RepositoryEntry[]): string | null {
  if (!repositoryPath) return null;
  const key = pathKey(repositoryPath);
  const entry = entries.find((e) => pathKey(e.path) === key);
  return entry ? repoDisplayName(entry.path) : null;
}

export function RepositorySelector() {
  const path = useRepositoryPath();
  const entries = useRepositoryEntries();
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  const name = currentRepositoryName(path, entries);
  return (
    // Where the focus goes when the control that had it went away with nothing nearer to take it
    // (the empty state's button, replaced by the repository it opened).
    <Button variant="ghost" size="sm" className="h-7 gap-1.5 px-2" data-focus-fallback onClick={() => setActivePanel("repositoryHub")}>
      <FolderGit2 className="h-4 w-4" aria-hidden />
      <span className="max-w-[16rem] truncate">{name ?? "Select Repository"}</span>
      <ChevronDown className="h-3 w-3 opacity-70" aria-hidden />
    </Button>
  );
}

const Divider = () => <div aria-hidden className="mx-1 h-4 w-px shrink-0 bg-border" />;

/**
 * The free middle of the title bar, marked as the window's drag region: the host's page runtime
 * moves the window on a press there that moves past the drag threshold, and toggles maximisation
 * on a double press. The page adds no
 * handler of its own, or a double click would ask twice and undo itself.
 */
export function DragRegion() {
  return <div data-drag-region className="h-full min-w-0 flex-1" />;
}

export function TitleBar({ syncButton }: { syncButton?: ReactNode }) {
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  return (
    <header
      aria-label="Title bar"
      className="flex shrink-0 items-center border-b border-border bg-panel pl-1 select-none"
      style={{ height: "var(--header-height, 35px)" }}
    >
      <ApplicationMenu />
      <IconButton
        label="Command Palette"
        tooltip={`Command Palette (${COMMAND_PALETTE_SHORTCUT})`}
        onClick={() => setActivePanel("commandPalette")}
      >
        <Search className="h-4 w-4" />
      </IconButton>
      <Divider />
      <RepositorySelector />
      {syncButton}
      {/* The same action as Ctrl+Shift+Z; what stops it (no commit, a refusal) is told in a toast. */}
      <IconButton label="Undo" tooltip={`Undo Last Commit (${UNDO_LAST_COMMIT_SHORTCUT})`} onClick={() => void undoLastCommit()}>
        <Undo className="h-4 w-4" />
      </IconButton>
      <Divider />
      <DragRegion />
      <WindowControls />
    </header>
  );
}
