// The title bar's split button: the remote action that fits the checked-out branch, and the
// alternatives in a drop-down.
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { ChevronDown } from "lucide-react";
import { hasGitHubAccount } from "@/components/options/github";
import { Button } from "@/components/ui/button";
import { cn } from "@/components/ui/cn";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { useAuthenticatedAccounts } from "@/stores/appStateHooks";
import { ForcePushDialog } from "./ForcePushDialog";
import { useSyncActions } from "./useSyncActions";
import { MenuContent } from "@/components/ui/menu-content";

export const AUTH_WARNING = "Authentication may be required";

const menuItem =
  "flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none select-none data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[highlighted]:bg-accent";

export function SyncButton() {
  const { mainAction, dropdownActions, forcePushConfirmation } = useSyncActions();
  const signedIn = hasGitHubAccount(useAuthenticatedAccounts());
  const MainIcon = mainAction.icon;
  return (
    <div className="flex items-center" data-sync-button>
      <Tooltip>
        <TooltipTrigger asChild>
          <Button
            variant="ghost"
            size="sm"
            className={cn("h-7 gap-1.5 rounded-r-none px-2", !signedIn && "text-orange-400 hover:text-orange-500")}
            disabled={mainAction.disabled}
            onClick={() => mainAction.action?.()}
          >
            <MainIcon className="h-4 w-4" aria-hidden />
            {mainAction.label}
          </Button>
        </TooltipTrigger>
        <TooltipContent>{signedIn ? mainAction.label : AUTH_WARNING}</TooltipContent>
      </Tooltip>
      <DropdownMenu.Root>
        <DropdownMenu.Trigger asChild>
          <Button variant="ghost" size="sm" aria-label="More sync actions" className="h-7 w-5 rounded-l-none px-0">
            <ChevronDown className="h-3 w-3" aria-hidden />
          </Button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <MenuContent
            align="start"
            sideOffset={4}
            className="z-50 min-w-[12rem] rounded-md border border-border bg-panel p-1 text-foreground shadow-md"
          >
            {dropdownActions.map((entry) => {
              const Icon = entry.icon;
              return (
                <DropdownMenu.Item
                  key={entry.key}
                  className={cn(menuItem, entry.className)}
                  disabled={entry.disabled}
                  onSelect={() => entry.action?.()}
                >
                  <Icon className="h-4 w-4" aria-hidden />
                  <span className="flex-1">{entry.label}</span>
                  {!signedIn && (
                    <span className="text-orange-400" aria-hidden title={AUTH_WARNING}>
                      ⚠
                    </span>
                  )}
                </DropdownMenu.Item>
              );
            })}
          </MenuContent>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
      <ForcePushDialog {...forcePushConfirmation} />
    </div>
  );
}
