export { cn } from "./cn";
export { Button, buttonVariants, type ButtonProps } from "./button";
export { Input, Textarea } from "./input";
export {
  Dialog,
  DialogTrigger,
  DialogPortal,
  DialogClose,
  DialogOverlay,
  DialogContent,
  DialogHeader,
  DialogFooter,
  DialogTitle,
  DialogDescription,
} from "./dialog";
export { Spinner, type SpinnerSize } from "./spinner";
export { PanelHeader } from "./panel-header";
export { ItemContextMenu, ContextMenuShortcut, type ContextMenuItem } from "./item-context-menu";
export { MinimalDropdown, computeDropdownPosition } from "./minimal-dropdown";
export { fuzzyFilter, useSearchFilter, type Searchable } from "./fuzzyFilter";
export { Checkbox } from "./checkbox";
export { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "./tooltip";
