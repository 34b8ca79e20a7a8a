import * as React from "react";
import * as ContextMenu from "@radix-ui/react-context-menu";
import { ChevronRight } from "lucide-react";
import { cn } from "./cn";
import { keepPlacedFocus } from "./focusReturn";

export interface ContextMenuItem {
  type?: "item" | "separator" | "submenu" | "placeholder";
  label?: React.ReactNode;
  icon?: React.ReactNode;
  shortcut?: string;
  onSelect?: () => void;
  disabled?: boolean;
  items?: ContextMenuItem[];
}

const contentClasses = "ContextMenuContent z-50 min-w-[8rem] overflow-hidden rounded-lg border border-border bg-panel p-1 text-foreground shadow-md";
const entryClasses =
  "relative flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none select-none data-[highlighted]:bg-selection data-[highlighted]:text-white data-[disabled]:pointer-events-none data-[disabled]:opacity-50";

export function ContextMenuShortcut({ className, ...props }: React.HTMLAttributes<HTMLSpanElement>) {
  return <span className={cn("ml-auto text-xs tracking-widest opacity-60", className)} {...props} />;
}

function Entry({ item, index }: { item: ContextMenuItem; index: number }) {
  const key = `menu-item-${index}`;
  const body = (
    <>
      {item.icon}
      <span>{item.label}</span>
      {item.shortcut && <ContextMenuShortcut>{item.shortcut}</ContextMenuShortcut>}
    </>
  );
  switch (item.type) {
    case "separator":
      return <ContextMenu.Separator key={key} className="-mx-1 my-1 h-px bg-border" />;
    case "submenu":
      return (
        <ContextMenu.Sub key={key}>
          <ContextMenu.SubTrigger className={entryClasses} disabled={item.disabled}>
            {body}
            <ChevronRight className="ml-auto h-4 w-4" aria-hidden />
          </ContextMenu.SubTrigger>
          <ContextMenu.Portal>
            <ContextMenu.SubContent className={cn(contentClasses, "animate-scale-in")}>
              {(item.items ?? []).map((child, i) => (
                <Entry key={`menu-item-${i}`} item={child} index={i} />
              ))}
            </ContextMenu.SubContent>
          </ContextMenu.Portal>
        </ContextMenu.Sub>
      );
    case "placeholder":
      return (
        <ContextMenu.Item key={key} className={entryClasses} disabled>
          {body}
        </ContextMenu.Item>
      );
    default:
      return (
        <ContextMenu.Item key={key} className={entryClasses} disabled={item.disabled} onSelect={() => item.onSelect?.()}>
          {body}
        </ContextMenu.Item>
      );
  }
}

export interface ItemContextMenuProps {
  children: React.ReactElement;
  items: ContextMenuItem[];
  onOpenChange?: (open: boolean) => void;
  openOnMouseDown?: boolean;
}

/** The menu key, or Shift+F10: the keyboard's way to ask for an element's context menu. */
export const isContextMenuKey = (event: { key: string; shiftKey: boolean }) =>
  event.key === "ContextMenu" || (event.shiftKey && event.key === "F10");

/** Opens the context menu of `element` as a right-click at its top-left corner would. */
export function openContextMenuOf(element: HTMLElement): void {
  const rect = element.getBoundingClientRect();
  element.dispatchEvent(
    new MouseEvent("contextmenu", {
      bubbles: true,
      cancelable: true,
      clientX: rect.left + 8,
      clientY: rect.top + Math.min(rect.height, 24),
      button: 2,
      buttons: 2,
    }),
  );
}

/**
 * A context menu over one element, its entries given as records. Besides the right button, the
 * menu key and Shift+F10 open it while the element or anything inside it has the focus.
 */
export function ItemContextMenu({ children, items, onOpenChange, openOnMouseDown = false }: ItemContextMenuProps) {
  const onKeyDown = (event: React.KeyboardEvent<HTMLElement>) => {
    if (event.defaultPrevented || !isContextMenuKey(event)) return;
    event.preventDefault();
    event.stopPropagation();
    openContextMenuOf(event.currentTarget);
  };
  // The trigger merges this after the child's own handler, so the child's runs first.
  const onMouseDown = openOnMouseDown
    ? (event: React.MouseEvent<HTMLElement>) => {
        if (event.button !== 2) return;
        event.preventDefault();
        // From the pressed element, so that a menu over many items knows which one was pressed.
        (event.target as Element).dispatchEvent(
          new MouseEvent("contextmenu", {
            bubbles: true,
            cancelable: true,
            clientX: event.clientX,
            clientY: event.clientY,
            button: 2,
            buttons: 2,
          }),
        );
      }
    : undefined;

  return (
    <ContextMenu.Root onOpenChange={onOpenChange}>
      <ContextMenu.Trigger asChild onMouseDown={onMouseDown} onKeyDown={onKeyDown}>
        {children}
      </ContextMenu.Trigger>
      <ContextMenu.Portal>
        <ContextMenu.Content
          className={contentClasses}
          onCloseAutoFocus={keepPlacedFocus}
        >
          {items.map((item, i) => (
            <Entry key={`menu-item-${i}`} item={item} index={i} />
          ))}
        </ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}
