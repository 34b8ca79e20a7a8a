#pragma once
// What the page of each window may call: our stand-in for a desktop framework's permission
// system. Framework and plug-in commands ("plugin:<plugin>|<command>") are checked against the
// resolved grant list of window "main"; the application's own commands are not checked.
#include <span>
#include <string_view>

namespace app::host {

struct PermissionEntry {
    std::string_view plugin;
    std::string_view command;
    bool device_page_scope = false;  // open_url's grant restricted to the device-verification page
};

// The resolved list: one entry per (grant, command) pair, window pattern "main", local pages only.
std::span<const PermissionEntry> resolved_permissions();

bool is_plugin_command(std::string_view name);
// May a page in window `window_label` call the plug-in command `name`?
bool plugin_command_allowed(std::string_view window_label, std::string_view name, bool local_page);
// May the opener hand `url` to the system? (device page, mailto:, tel:, http:, https:)
bool opener_url_allowed(std::string_view url);

// Simple wildcard match: '*' matches any run of characters, everything else itself.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace app::host
