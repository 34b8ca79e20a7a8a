import * as React from "react";
import { createPortal } from "react-dom";
import { Input } from "./input";
import { useSearchFilter, type Searchable } from "./fuzzyFilter";

export interface DropdownPosition {
  top: number;
  left: number;
  maxHeight: number;
}

interface Rect {
  top: number;
  bottom: number;
  left: number;
}

/** Where the box goes for a trigger (or none) in a window of the given size. */
export function computeDropdownPosition(
  trigger: Rect | null,
  windowWidth: number,
  windowHeight: number,
  width: number,
): DropdownPosition {
  if (!trigger) {
    console.warn("MinimalDropdown: triggerElement is required for positioning");
    return { top: windowHeight / 2 - 200, left: windowWidth / 2 - width / 2, maxHeight: 400 };
  }
  let top = trigger.bottom + 8;
  let left = trigger.left;
  let room = windowHeight - top - 28 - 8;
  const above = trigger.top - 8;
  if (room < 200 && above > room) {
    top = 0;
    room = above;
  }
  if (left + width > windowWidth - 8) left = windowWidth - width - 8;
  if (left < 8) left = 8;
  return { top, left, maxHeight: Math.max(200, room) };
}

export interface MinimalDropdownProps<T extends Searchable> {
  isOpen: boolean;
  onClose: () => void;
  items: T[];
  renderItem: (item: T, index: number) => React.ReactNode;
  onItemSelect: (item: T) => void;
  searchPlaceholder?: string;
  triggerElement?: HTMLElement | null;
  width?: number;
  maxWidth?: number;
  renderFooter?: (query: string) => React.ReactNode;
}

export function MinimalDropdown<T extends Searchable>({
  isOpen,
  onClose,
  items,
  renderItem,
  onItemSelect,
  searchPlaceholder,
  triggerElement,
  width = 320,
  maxWidth = 400,
  renderFooter,
}: MinimalDropdownProps<T>) {
  const { query, setQuery, filteredItems } = useSearchFilter(items);
  const [position, setPosition] = React.useState<DropdownPosition | null>(null);
  const boxRef = React.useRef<HTMLDivElement>(null);
  const inputRef = React.useRef<HTMLInputElement>(null);
  const pressInContextMenu = React.useRef(false);

  React.useEffect(() => {
    if (!isOpen) {
      setPosition(null);
      setQuery("");
      return;
    }
    const place = () =>
      setPosition(
        computeDropdownPosition(triggerElement?.getBoundingClientRect() ?? null, window.innerWidth, window.innerHeight, width),
      );
    const timer = setTimeout(place, 0);
    window.addEventListener("resize", place);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("resize", place);
    };
  }, [isOpen, triggerElement, width, setQuery]);

  React.useEffect(() => {
    if (isOpen && position) inputRef.current?.focus();
  }, [isOpen, position !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  React.useEffect(() => {
    if (!isOpen) return;
    // On the document, after a menu above it (which prevents the default of an Escape it takes)
    // and before the page's shortcuts on the window: this Escape closes the drop-down and nothing else.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      onClose();
    };
    const onDown = (e: MouseEvent) => {
      pressInContextMenu.current = e.target instanceof Element && e.target.closest(".ContextMenuContent") !== null;
    };
    const onUp = (e: MouseEvent) => {
      const fromMenu = pressInContextMenu.current;
      pressInContextMenu.current = false;
      if (fromMenu) return;
      const target = e.target as Node | null;
      if (target && (boxRef.current?.contains(target) || triggerElement?.contains(target))) return;
      onClose();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onDown, true);
    document.addEventListener("mouseup", onUp);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onDown, true);
      document.removeEventListener("mouseup", onUp);
    };
  }, [isOpen, onClose, triggerElement]);

  if (!isOpen || !position) return null;

  const onListClick = (e: React.MouseEvent) => {
    const wrapper = (e.target as Element).closest("[data-dropdown-index]");
    if (!wrapper) return;
    const item = filteredItems[Number(wrapper.getAttribute("data-dropdown-index"))];
    if (item !== undefined) onItemSelect(item);
  };

  return createPortal(
    <>
      <div className="fixed inset-0 z-40" data-testid="dropdown-backdrop" onClick={onClose} />
      <div
        ref={boxRef}
        className="fixed z-50 flex flex-col rounded-lg border border-border bg-background shadow-lg"
        style={{ top: position.top, left: position.left, width, maxWidth, maxHeight: position.maxHeight }}
      >
        <div className="border-b border-border p-2">
          <Input ref={inputRef} value={query} placeholder={searchPlaceholder} onChange={(e) => setQuery(e.target.value)} />
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto" onClick={onListClick}>
          {filteredItems.length === 0 ? (
            <div className="p-3 text-center text-sm text-muted-foreground">No results for "{query}"</div>
          ) : (
            filteredItems.map((item, i) => (
              <div key={i} data-dropdown-index={i}>
                {renderItem(item, i)}
              </div>
            ))
          )}
        </div>
        {renderFooter?.(query)}
      </div>
    </>,
    document.body,
  );
}
