// The resolution button on a conflicted row and its menu of strategies.
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { ChevronDown } from "lucide-react";
import { cn } from "@/components/ui/cn";
import { useConflictMetadata, useInMemoryConflict } from "@/stores/appStateHooks";
import { useUiStore, type ConflictStrategy } from "@/stores/uiStore";
import type { ChangedFile } from "@/types/contracts";
import { conflictResolutionLabel, conflictResolutionState, conflictStrategyOptions } from "./conflictModel";
import { MenuContent } from "@/components/ui/menu-content";

export const manualInMemoryText = (path: string) =>
  `To resolve ${path} by hand, first check the conflict out to disk with "Checkout to Disk"; then edit the file and continue.`;

const itemClass =
  "relative flex cursor-default select-none items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-selection data-[highlighted]:text-white";

export function ConflictStrategyMenu({ file }: { file: ChangedFile }) {
  const metadata = useConflictMetadata();
  const strategy = useUiStore((s) => s.conflictResolutionStrategies.get(file.path) ?? "none");
  const setStrategy = useUiStore((s) => s.setConflictResolutionStrategy);
  const resolved = conflictResolutionState(file, strategy) === "resolved";
  const options = conflictStrategyOptions(file, metadata);
  const inMemory = useInMemoryConflict() !== null;
  const choose = (strategy: ConflictStrategy) => {
    // A conflict held in memory has no file on disk to edit yet: say how to get one.
    if (strategy === "manual" && inMemory) {
      useUiStore.getState().addNotification(manualInMemoryText(file.path), "info");
      return;
    }
    setStrategy(file.path, strategy);
  };
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button
          type="button"
          className={cn(
            "flex shrink-0 items-center gap-1 rounded border border-border px-1.5 py-0.5 text-xs",
            resolved ? "border-green-600 text-green-400" : "text-foreground",
          )}
          onMouseDown={(e) => e.stopPropagation()}
          aria-label={`Resolution of ${file.path}: ${conflictResolutionLabel(file, strategy)}`}
        >
          {conflictResolutionLabel(file, strategy)}
          <ChevronDown className="h-3 w-3" aria-hidden />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <MenuContent
          align="end"
          sideOffset={4}
          className="z-50 min-w-[12rem] rounded-lg border border-border bg-panel p-1 text-foreground shadow-md"
        >
          <DropdownMenu.RadioGroup value={strategy}>
            {options.map((o) => (
              <DropdownMenu.RadioItem key={o.strategy} value={o.strategy} className={itemClass} onSelect={() => choose(o.strategy)}>
                {o.label}
              </DropdownMenu.RadioItem>
            ))}
          </DropdownMenu.RadioGroup>
          <DropdownMenu.Separator className="-mx-1 my-1 h-px bg-border" />
          <DropdownMenu.Item className={itemClass} onSelect={() => console.log("Open in External Editor:", file.path)}>
            Open in External Editor
          </DropdownMenu.Item>
          <DropdownMenu.Item className={itemClass} onSelect={() => console.log("Open in File Explorer:", file.path)}>
            Open in File Explorer
          </DropdownMenu.Item>
        </MenuContent>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
