/*
 * Decides which plug-in commands a page may call and which URLs may be opened. A command name is
 * split into plug-in and command, then compared with a fixed list of grants, and only the main
 * window showing a local page can pass. A URL is checked for blanks, has its scheme folded to
 * lower case and is matched against glob patterns. The two checks are separate: the command check
 * never sees a URL. Whatever matches nothing is refused.
 */
#include "app/host/permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "app/host/app_config.hpp"

namespace app::host {
namespace {

constexpr std::string_view kDeviceVerificationPage = "https://github.com/login/device";

// The command check scans this list from the front for an equal pair, so order does not matter and
// a repeated pair such as dialog/open changes nothing there. Code that walks resolved_permissions
// does see the repeats.
constexpr auto kEntries = std::to_array<PermissionEntry>({
    // core:app (default)
    {"app", "bundle_type"}, {"app", "identifier"}, {"app", "name"}, {"app", "version"}, {"app", "tauri_version"},
    // dialog:default and dialog:allow-open
    {"dialog", "ask"}, {"dialog", "confirm"}, {"dialog", "message"}, {"dialog", "open"}, {"dialog", "save"},
    {"dialog", "open"},
    // core:event (default)
    {"event", "emit"}, {"event", "emit_to"}, {"event", "listen"}, {"event", "unlisten"},
    // core:image (default)
    {"image", "from_bytes"}, {"image", "from_path"}, {"image", "new"}, {"image", "rgba"}, {"image", "size"},
    // log:default
    {"log", "log"},
    // core:menu (default)
    {"menu", "append"}, {"menu", "create_default"}, {"menu", "get"}, {"menu", "insert"}, {"menu", "is_checked"},
    {"menu", "is_enabled"}, {"menu", "items"}, {"menu", "new"}, {"menu", "popup"}, {"menu", "prepend"},
    {"menu", "remove"}, {"menu", "remove_at"}, {"menu", "set_accelerator"}, {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"}, {"menu", "set_as_window_menu"}, {"menu", "set_as_windows_menu_for_nsapp"},
    {"menu", "set_checked"}, {"menu", "set_enabled"}, {"menu", "set_icon"}, {"menu", "set_text"}, {"menu", "text"},
    // opener:default and opener:allow-open-url (scoped to the device-verification page)
    {"opener", "open_url"}, {"opener", "reveal_item_in_dir"}, {"opener", "open_url", true},
    // core:path (default)
    {"path", "basename"}, {"path", "dirname"}, {"path", "extname"}, {"path", "is_absolute"}, {"path", "join"},
    {"path", "normalize"}, {"path", "resolve"}, {"path", "resolve_directory"},
    // process:default
    {"process", "exit"}, {"process", "restart"},
    // core:resources (default)
    {"resources", "close"},
    // core:tray (default)
    {"tray", "get_by_id"}, {"tray", "new"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_icon_as_template"}, {"tray", "set_menu"}, {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_temp_dir_path"}, {"tray", "set_title"}, {"tray", "set_tooltip"}, {"tray", "set_visible"},
    // core:webview (default)
    {"webview", "get_all_webviews"}, {"webview", "internal_toggle_devtools"}, {"webview", "webview_position"},
    {"webview", "webview_size"},
    // core:window (default) and the five explicit window grants (the undecorated window resizes
    // from the page's own edges)
    {"window", "available_monitors"}, {"window", "current_monitor"}, {"window", "cursor_position"},
    {"window", "get_all_windows"}, {"window", "inner_position"}, {"window", "inner_size"},
    {"window", "internal_toggle_maximize"}, {"window", "is_always_on_top"}, {"window", "is_closable"},
    {"window", "is_decorated"}, {"window", "is_enabled"}, {"window", "is_focused"}, {"window", "is_fullscreen"},
    {"window", "is_maximizable"}, {"window", "is_maximized"}, {"window", "is_minimizable"},
    {"window", "is_minimized"}, {"window", "is_resizable"}, {"window", "is_visible"},
    {"window", "monitor_from_point"}, {"window", "outer_position"}, {"window", "outer_size"},
    {"window", "primary_monitor"}, {"window", "scale_factor"}, {"window", "theme"}, {"window", "title"},
    {"window", "close"}, {"window", "minimize"}, {"window", "start_dragging"}, {"window", "toggle_maximize"},
    {"window", "start_resize_dragging"},
});

// The opener plug-in's own scope (its default URL set).
constexpr std::array<std::string_view, 4> kOpenerDefaultUrls = {"mailto:*", "tel:*", "http://*", "https://*"};

// "plugin:<plugin>|<command>" split into its two names.
bool split_plugin_command(std::string_view name, std::string_view& plugin, std::string_view& command) {
    // "plugin:window|close" gives "window" and "close". The outputs are views into the caller's
    // name and may be written even when the result is false, as for "plugin:|close", so read them
    // only on true.
    constexpr std::string_view kPrefix = "plugin:";
    if (!name.starts_with(kPrefix)) return false;
    name.remove_prefix(kPrefix.size());
    // The first bar splits the name: "plugin:a|b|c" yields the command "b|c", which equals no
    // granted command.
    auto bar = name.find('|');
    if (bar == std::string_view::npos) return false;
    plugin = name.substr(0, bar);
    command = name.substr(bar + 1);
    return !plugin.empty() && !command.empty();
}

}  // namespace

// The span covers a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const PermissionEntry> resolved_permissions() { return kEntries; }

// Tests the prefix alone. A malformed name such as "plugin:window" still counts as a plug-in
// command here, while plugin_command_allowed refuses it.
bool is_plugin_command(std::string_view name) { return name.starts_with("plugin:"); }

bool plugin_command_allowed(std::string_view window_label, std::string_view name, bool local_page) {
    std::string_view plugin;
    std::string_view command;
    if (!split_plugin_command(name, plugin, command)) return false;
    if (!local_page || window_label != kMainWindowLabel) return false;
    // Both names must be equal byte for byte; no wildcard or case folding applies to commands.
    return std::ranges::any_of(kEntries, [&](const PermissionEntry& e) { return e.plugin == plugin && e.command == command; });
}

// The pattern must cover the whole text. '*' stands for any run of characters, even an empty one,
// and every other character for itself.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    // Iterative glob with backtracking to the last '*'.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // The star test comes before the literal one, so a '*' in the text cannot use up the
        // pattern's star as a plain character.
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first matches nothing; star and mark remember where to resume if that
            // proves too short.
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // The last star takes in one more character and matching restarts behind it. With
            // "a*bc" and "abbc", the star is first empty, "c" fails against the second "b", then
            // the star takes the first "b" and the rest matches.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool opener_url_allowed(std::string_view url) {
    if (url.empty()) return false;
    for (char c : url) {
        // The cast matters where char is signed: bytes of 0x80 and above would be negative there
        // and be refused as controls.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;  // no blanks or controls
    }
    // Schemes compare without regard to case.
    std::string folded(url);
    auto colon = folded.find(':');
    if (colon == std::string::npos) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        folded[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(folded[i])));
    }
    if (folded == kDeviceVerificationPage) return true;
    return std::ranges::any_of(kOpenerDefaultUrls, [&](std::string_view p) { return wildcard_match(p, folded); });
}

}  // namespace app::host
