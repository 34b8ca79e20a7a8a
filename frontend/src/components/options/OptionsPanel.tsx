// The Options side panel: the GitHub accounts and the stored preferences.
import type { ReactNode } from "react";
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { ChevronDown, Construction, Plus, Trash2 } from "lucide-react";
import { SearchablePanel } from "@/components/frame/SidePanel";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { useAuthenticatedAccounts } from "@/stores/appStateHooks";
import { FONT_SIZE_CHOICES, THEME_CHOICES, useSettingsStore } from "@/stores/settingsStore";
import { useUiStore } from "@/stores/uiStore";
import type { AuthenticatedAccount } from "@/types/contracts";
import { removeAccount, useGitHubAuthFlow } from "./useGitHubAuthFlow";
import { MenuContent } from "@/components/ui/menu-content";

export const OPTIONS_WIDTH = 550;

export interface OptionsItem {
  id: string;
  title: string;
  description: string;
  searchText: string;
  control: ReactNode;
  isPlaceholder?: boolean;
}

function ValueDropdown({ label, value, choices, onChange }: { label: string; value: string; choices: readonly string[]; onChange: (v: string) => void }) {
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <Button variant="outline" size="sm" aria-label={`${label}: ${value}`} className="h-7 min-w-[6rem] justify-between">
          {value}
          <ChevronDown className="h-3 w-3" aria-hidden />
        </Button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <MenuContent align="end" sideOffset={4} className="z-50 min-w-[6rem] rounded-md border border-border bg-panel p-1 text-foreground shadow-md">
          {choices.map((choice) => (
            <DropdownMenu.Item
              key={choice}
              className="cursor-default rounded-sm px-2 py-1.5 text-sm outline-none select-none data-[highlighted]:bg-accent"
              onSelect={() => onChange(choice)}
            >
              {choice}
            </DropdownMenu.Item>
          ))}
        </MenuContent>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function PlaceholderBadge() {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <span className="inline-flex items-center gap-1 rounded-sm bg-amber-500/15 px-1.5 py-0.5 text-xs text-amber-400">
          <Construction className="h-3 w-3" aria-hidden />
          Not yet implemented
        </span>
      </TooltipTrigger>
      <TooltipContent>This setting is saved but not yet applied</TooltipContent>
    </Tooltip>
  );
}

const ACCOUNT_SEARCH = "github authentication auth account remote git push pull connect login";

export function accountItems(
  accounts: AuthenticatedAccount[],
  addButton: (label: string) => ReactNode,
  removeButton: (account: AuthenticatedAccount) => ReactNode,
): OptionsItem[] {
  if (accounts.length === 0) {
    return [
      {
        id: "auth.github.add",
        title: "Add GitHub Account",
        description: "Connect your GitHub account for push/pull operations",
        searchText: ACCOUNT_SEARCH,
        control: addButton("Add Account"),
      },
    ];
  }
  return [
    ...accounts.map((account, i) => ({
      id: `auth.account.${i}`,
      title: `${account.username}@${account.host}`,
      description: "Connected GitHub account",
      searchText: `github authentication auth account ${account.username} ${account.host} connected remove`,
      control: removeButton(account),
    })),
    {
      id: "auth.github.add_another",
      title: "Add Another GitHub Account",
      description: "Connect an additional GitHub account",
      searchText: `${ACCOUNT_SEARCH} another additional`,
      control: addButton("Add Another"),
    },
  ];
}

function OptionsRow({ item }: { item: OptionsItem }) {
  return (
    <div data-option-id={item.id} className="flex items-center gap-3 border-b border-border px-3 py-2 hover:bg-accent">
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="text-sm font-medium">{item.title}</span>
          {item.isPlaceholder && <PlaceholderBadge />}
        </div>
        <div className="truncate text-xs text-muted-foreground">{item.description}</div>
      </div>
      <div className="shrink-0">{item.control}</div>
    </div>
  );
}

export function OptionsPanel() {
  const isOpen = useUiStore((s) => s.activePanel === "options");
  const setActivePanel = useUiStore((s) => s.setActivePanel);
  const accounts = useAuthenticatedAccounts();
  const settings = useSettingsStore();
  const { beginAuthentication, isAuthenticating } = useGitHubAuthFlow();

  const addButton = (label: string) => (
    <Button variant="outline" size="sm" disabled={isAuthenticating} onClick={() => void beginAuthentication()}>
      <Plus className="h-3.5 w-3.5" aria-hidden />
      {label}
    </Button>
  );
  const removeButton = (account: AuthenticatedAccount) => (
    <Button
      variant="outline"
      size="sm"
      aria-label={`Remove ${account.username}@${account.host}`}
      onClick={() => void removeAccount(account.host, account.username)}
    >
      <Trash2 className="h-3.5 w-3.5" aria-hidden />
      Remove
    </Button>
  );

  const items: OptionsItem[] = [
    ...accountItems(accounts, addButton, removeButton),
    {
      id: "ui.font",
      title: "UI Font Size",
      description: "Controls the font size of the main interface",
      searchText: "ui font size text appearance interface",
      control: <ValueDropdown label="UI Font Size" value={settings.ui_font_size} choices={FONT_SIZE_CHOICES} onChange={settings.setUiFontSize} />,
      isPlaceholder: true,
    },
    {
      id: "editor.font",
      title: "Editor Font Size",
      description: "Controls the font size in the diff and commit views",
      searchText: "editor font size text diff commit view",
      control: (
        <ValueDropdown label="Editor Font Size" value={settings.editor_font_size} choices={FONT_SIZE_CHOICES} onChange={settings.setEditorFontSize} />
      ),
      isPlaceholder: true,
    },
    {
      id: "theme",
      title: "Theme",
      description: "Choose between light, dark, or system theme",
      searchText: "theme dark light system appearance color",
      control: <ValueDropdown label="Theme" value={settings.theme} choices={THEME_CHOICES} onChange={settings.setTheme} />,
      isPlaceholder: true,
    },
    {
      id: "git.autofetch",
      title: "Auto-fetch",
      description: "Automatically fetch changes from remote repositories",
      searchText: "auto fetch remote pull sync background automatic",
      control: (
        <Checkbox aria-label="Auto-fetch" checked={settings.auto_fetch_enabled} onCheckedChange={(c) => settings.setAutoFetchEnabled(c === true)} />
      ),
      isPlaceholder: true,
    },
    {
      id: "notifications",
      title: "Desktop Notifications",
      description: "Show desktop notifications for Git operations",
      searchText: "notifications alerts desktop popup toast system",
      control: (
        <Checkbox
          aria-label="Desktop Notifications"
          checked={settings.desktop_notifications_enabled}
          onCheckedChange={(c) => settings.setDesktopNotificationsEnabled(c === true)}
        />
      ),
      isPlaceholder: true,
    },
  ];

  return (
    <SearchablePanel
      isOpen={isOpen}
      onClose={() => setActivePanel("none")}
      items={items}
      itemKey={(item) => item.id}
      renderItem={(item) => <OptionsRow item={item} />}
      onItemSelect={() => {}}
      searchPlaceholder="Search options..."
      panelTitle="Options"
      panelWidth={OPTIONS_WIDTH}
    />
  );
}
