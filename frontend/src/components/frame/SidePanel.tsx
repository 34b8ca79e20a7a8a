// The side-panel shell that the command palette, the Repository Hub and the Options panel share.
import { useEffect, useRef, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { Search, X } from "lucide-react";
import { Button } from "@/components/ui/button";
import { useFocusWhileOpen } from "@/components/ui/focusReturn";
import { useSearchFilter, type Searchable } from "@/components/ui/fuzzyFilter";

export const SIDE_PANEL_DEFAULT_WIDTH = 370;

export function SidePanel({
  isOpen,
  width = SIDE_PANEL_DEFAULT_WIDTH,
  label,
  children,
}: {
  isOpen: boolean;
  width?: number;
  label?: string;
  children?: ReactNode;
}) {
  // The panel takes the focus as it opens (its search field, or its first field) and gives it
  // back as it closes, by Escape, by Close or by a chosen entry.
  const ref = useRef<HTMLElement>(null);
  useFocusWhileOpen(isOpen, ref);
  if (!isOpen) return null;
  return (
    <aside
      ref={ref}
      aria-label={label}
      className="fixed left-0 z-40 flex flex-col overflow-hidden border-r border-border bg-background shadow-2xl"
      style={{
        width,
        top: "var(--header-height, 35px)",
        bottom: "var(--status-bar-height, 35px)",
        animation: "side-panel-in 300ms ease-out",
      }}
    >
      {children}
    </aside>
  );
}

export interface SearchablePanelProps<T extends Searchable> {
  isOpen: boolean;
  onClose: () => void;
  items: T[];
  renderItem: (item: T) => ReactNode;
  onItemSelect: (item: T) => void;
  searchPlaceholder?: string;
  panelTitle: string;
  panelWidth?: number;
  headerActions?: ReactNode;
  headerContent?: ReactNode;
  extraContent?: ReactNode;
  itemKey?: (item: T, index: number) => string;
  /** Shown when there are no items at all (no query typed). */
  emptyText?: string;
}

export function SearchablePanel<T extends Searchable>({
  isOpen,
  onClose,
  items,
  renderItem,
  onItemSelect,
  searchPlaceholder = "Search...",
  panelTitle,
  panelWidth,
  headerActions,
  headerContent,
  extraContent,
  itemKey,
  emptyText = "Nothing to show",
}: SearchablePanelProps<T>) {
  const { query, setQuery, filteredItems } = useSearchFilter(items);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  // An Escape that a menu or dialog above the panel took for itself (its default prevented) is theirs.
  useEffect(() => {
    if (!isOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      onClose();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [isOpen, onClose]);

  const rows = () => [...(listRef.current?.querySelectorAll<HTMLElement>("[data-panel-row]") ?? [])];
  const focusRow = (index: number) => {
    const all = rows();
    if (index < 0) searchRef.current?.focus();
    else all[Math.min(index, all.length - 1)]?.focus();
  };
  const onSearchKey = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      focusRow(0);
    } else if (e.key === "Enter" && filteredItems.length > 0) {
      e.preventDefault();
      onItemSelect(filteredItems[0]);
    }
  };
  const onRowKey = (e: ReactKeyboardEvent<HTMLElement>, index: number, item: T) => {
    if (e.target !== e.currentTarget) return;
    const moves: Record<string, number> = { ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: filteredItems.length - 1 };
    if (e.key in moves) {
      e.preventDefault();
      focusRow(moves[e.key]);
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onItemSelect(item);
    }
  };

  return (
    <SidePanel isOpen={isOpen} width={panelWidth} label={panelTitle}>
      <h2 className="shrink-0 border-b border-border px-3 py-2 text-sm font-semibold">{panelTitle}</h2>
      <div className="flex shrink-0 items-center gap-1 border-b border-border p-2">
        <div className="relative min-w-0 flex-1">
          <Search aria-hidden className="pointer-events-none absolute top-1/2 left-2 h-3.5 w-3.5 -translate-y-1/2 text-muted-foreground" />
          <input
            ref={searchRef}
            type="text"
            aria-label={searchPlaceholder}
            placeholder={searchPlaceholder}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={onSearchKey}
            className="h-7 w-full rounded-sm border border-border bg-input pr-2 pl-7 text-xs text-foreground select-text placeholder:text-muted-foreground focus-visible:border-focus focus-visible:outline-none"
          />
        </div>
        {headerActions}
        <Button variant="ghost" size="icon" aria-label="Close" className="h-7 w-7" onClick={onClose}>
          <X className="h-4 w-4" />
        </Button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto" role="list" ref={listRef}>
        {filteredItems.length === 0 ? (
          <div className="flex h-full items-center justify-center p-4 text-center text-sm text-muted-foreground">
            {query.trim() === "" ? emptyText : `No results for "${query}"`}
          </div>
        ) : (
          <>
            {headerContent}
            {filteredItems.map((item, i) => (
              <div
                key={itemKey ? itemKey(item, i) : i}
                role="listitem"
                tabIndex={0}
                data-panel-row
                className="outline-none focus-visible:ring-1 focus-visible:ring-inset focus-visible:ring-focus"
                // React hands on clicks from portals (a row's context menu) too: only the row's own count.
                onClick={(e) => e.currentTarget.contains(e.target as Node) && onItemSelect(item)}
                onKeyDown={(e) => onRowKey(e, i, item)}
              >
                {renderItem(item)}
              </div>
            ))}
          </>
        )}
      </div>
      {extraContent}
    </SidePanel>
  );
}
