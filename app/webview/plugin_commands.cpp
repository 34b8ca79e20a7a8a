// The framework and plug-in commands the page may call from window "main": window controls,
// application information, the folder picker, the opener, process restart and exit, page logs.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "app/app_paths.hpp"
#include "app/host/app_config.hpp"
#include "app/host/page_log_sink.hpp"
#include "app/host/permissions.hpp"
#include "main_thread.hpp"
#include "web_window_state.hpp"
#include "window_drag.hpp"

namespace app::webview {
namespace {

namespace json = boost::json;
using host::CommandReply;
using Handler = std::function<void(const StatePtr&, const json::object&, host::Responder&)>;

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// from an empty argument.
std::string string_arg(const json::object& args, std::string_view key) {
    const auto* v = args.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Null once the state has no window. Handlers that touch the window test this first and answer
// with window_gone().
GtkWindow* main_window(const StatePtr& state) { return state->window ? GTK_WINDOW(state->window) : nullptr; }

CommandReply window_gone() { return CommandReply::rejection(json::string("window \"main\" is gone")); }

// Runs a window action, answering null, or the failure when the window is gone.
Handler window_action(void (*action)(const StatePtr&, GtkWindow*)) {
    // The reply follows the action, but it only says that the request was made: the window manager
    // may apply a state change later.
    return [action](const StatePtr& state, const json::object&, host::Responder& respond) {
        GtkWindow* window = main_window(state);
        if (window == nullptr) return respond(window_gone());
        action(state, window);
        respond(CommandReply::success(nullptr));
    };
}

// The counterpart of window_action for reads: the same check for a missing window, but the reply
// carries the value the query returns.
Handler window_query(json::value (*query)(const StatePtr&, GtkWindow*)) {
    return [query](const StatePtr& state, const json::object&, host::Responder& respond) {
        GtkWindow* window = main_window(state);
        if (window == nullptr) return respond(window_gone());
        respond(CommandReply::success(query(state, window)));
    };
}

void toggle_maximize_now(GtkWindow* window) {
    if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
    } else {
        gtk_window_maximize(window);
    }
}

// One-shot handler for the request that toggle_maximize put off. It returns FALSE so that other
// handlers of the map event still run.
gboolean toggle_maximize_once_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
    // Disconnected before the toggle, since a window can be mapped more than once and each later
    // map would otherwise toggle it again. The data argument must match the null given at
    // connection for the handler to be found.
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&toggle_maximize_once_mapped), nullptr);
    toggle_maximize_now(GTK_WINDOW(widget));
    return FALSE;
}

// A window that is shown but not yet mapped by the window manager only notes a state change asked
// now, and the manager's first answer then overwrites it: the request waits for the map.
void toggle_maximize(const StatePtr&, GtkWindow* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    // Without a GdkWindow the state reads as 0, so the log line shows 0x0 in that case.
    const unsigned gdk_state = gdk_window ? static_cast<unsigned>(gdk_window_get_state(gdk_window)) : 0u;
    // Only a visible window has to wait, either because it has no GdkWindow yet or because that
    // window is still withdrawn. For a hidden window the request goes straight to GTK, which keeps
    // it for when the window is shown.
    if (gtk_widget_get_visible(GTK_WIDGET(window)) &&
        (gdk_window == nullptr || (gdk_state & GDK_WINDOW_STATE_WITHDRAWN) != 0)) {
        spdlog::info("Maximisation asked before the window is mapped (state {:#x}); it waits for the map", gdk_state);
        g_signal_connect(window, "map-event", G_CALLBACK(toggle_maximize_once_mapped), nullptr);
        return;
    }
    spdlog::info("Maximisation toggled (state {:#x})", gdk_state);
    toggle_maximize_now(window);
}

// The edge or corner named by a resize drag ("East", "NorthWest", ...).
std::optional<GdkWindowEdge> resize_edge(std::string_view name) {
    // Names are compared exactly, case included: "East" finds its edge, while "east" falls through
    // to nullopt and is rejected by the caller.
    static constexpr std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
        {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
        {"East", GDK_WINDOW_EDGE_EAST},           {"West", GDK_WINDOW_EDGE_WEST},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}, {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
    };
    for (const auto& [text, edge] : kEdges) {
        if (text == name) return edge;
    }
    return std::nullopt;
}

// Hands the resize over to the window manager. The checks run from the window to the direction to
// the recorded press, and the first that fails decides the rejection the page sees.
void start_resize_dragging(const StatePtr& state, const json::object& args, host::Responder& respond) {
    GtkWindow* window = main_window(state);
    if (window == nullptr) return respond(window_gone());
    std::string direction = string_arg(args, "value");
    auto edge = resize_edge(direction);
    if (!edge) return respond(CommandReply::rejection(json::string(fmt::format("unknown resize direction '{}'", direction))));
    // The press fields mean something only after a button press was recorded, and GTK needs the
    // button, root position and time of that press to begin the drag.
    if (!state->have_press) return respond(CommandReply::rejection(json::string("no button press to start resizing from")));
    gtk_window_begin_resize_drag(window, *edge, state->press_button, state->press_x_root, state->press_y_root,
                                 state->press_time);
    respond(CommandReply::success(nullptr));
}

// Shows the native chooser and returns at once; the page's promise stays open until the user
// answers. A cancelled dialog is a success with null, not a rejection, so the page has to test the
// value.
void folder_picker(const StatePtr& state, const json::object& args, host::Responder& respond) {
    if (main_window(state) == nullptr) return respond(window_gone());
    const json::object* options = nullptr;
    if (const auto* o = args.if_contains("options"); o && o->is_object()) options = &o->as_object();
    // Stands in when "options" is missing or not an object, so the lookups below fall to their
    // defaults: the toolkit's title, a file rather than a folder, and no start folder.
    const json::object empty;
    const json::object& opts = options ? *options : empty;
    const auto* directory = opts.if_contains("directory");
    // Only a JSON true selects folder mode; a string "true" or a number 1 leaves the chooser
    // picking a file.
    const bool pick_folder = directory && directory->is_bool() && directory->as_bool();
    std::string title = string_arg(opts, "title");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), main_window(state),
        pick_folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    // A start path that is not an existing directory is ignored, and the dialog opens wherever GTK
    // chooses.
    if (std::string start = string_arg(opts, "defaultPath"); !start.empty() && std::filesystem::is_directory(start)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    }
    // The responder passed in ends with the command call, before the user answers, so it moves to
    // the heap. The response callback takes it into a unique_ptr, which frees it after the reply.
    auto* pending = new host::Responder(std::move(respond));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<host::Responder> reply(static_cast<host::Responder*>(data));
                         json::value picked = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                 picked = json::string(name);
                                 g_free(name);
                             }
                         }
                         (*reply)(CommandReply::success(std::move(picked)));
                         // Drops the reference that gtk_file_chooser_native_new returned. GTK does
                         // not own native dialogs, so without this each picker would leak.
                         g_object_unref(dialog);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void open_url(const StatePtr&, const json::object& args, host::Responder& respond) {
    std::string url = string_arg(args, "url");
    // The check comes before anything is launched. A missing or non-string "url" reaches it as an
    // empty string.
    if (!host::opener_url_allowed(url)) {
        return respond(CommandReply::rejection(json::string(fmt::format("Not allowed to open url {}", url))));
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        // The message is copied out before g_clear_error frees it.
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return respond(CommandReply::rejection(json::string(fmt::format("Failed to open {}: {}", url, text))));
    }
    respond(CommandReply::success(nullptr));
}

// Starts a second copy of the program, then ends this one. The order matters: if the spawn fails,
// the page gets a rejection and the running application carries on.
void restart(const StatePtr& state, const json::object&, host::Responder& respond) {
    std::vector<char*> argv;
    // The link names the running executable, so the new process does not depend on how argv[0] was
    // typed or on the current directory.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    argv.push_back(self.data());
    // A local copy, because g_spawn_async takes mutable char pointers. Both it and self must
    // outlive the spawn call, as argv only points into them.
    auto args = state->options.argv;
    // Starts at 1 because self replaces the old argv[0]: {"app", "--x"} becomes {self, "--x",
    // null}. An empty list gives just {self, null}.
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    // The null directory and environment let the child inherit both from this process.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return respond(CommandReply::rejection(json::string("Failed to restart: " + text)));
    }
    spdlog::info("Restarting the application");
    // Answered before quit_host, so the reply is given while the host has not yet been told to
    // end.
    respond(CommandReply::success(nullptr));
    quit_host(state, 0);
}

void exit_process(const StatePtr& state, const json::object& args, host::Responder& respond) {
    int code = 0;
    // A missing code, or one that is not an integer, leaves the exit status at 0.
    if (const auto* c = args.if_contains("code"); c && c->is_int64()) code = static_cast<int>(c->as_int64());
    respond(CommandReply::success(nullptr));
    quit_host(state, code);
}

// Records written by the page: to the log file and standard output, not back to the page.
void page_log(const StatePtr&, const json::object& args, host::Responder& respond) {
    // Built on the first page record and kept for the process, so the default logger must already
    // have its final sinks by then; run_host configures logging before it creates the window.
    static auto logger = [] {
        auto l = spdlog::default_logger()->clone("webview");
        // The clone has a sink list of its own, so erasing here leaves the default logger's list
        // as it was.
        std::erase_if(l->sinks(), [](const auto& sink) { return dynamic_cast<host::PageLogSink*>(sink.get()) != nullptr; });
        return l;
    }();
    // Level 3, info, applies when the page sends none or sends something other than an integer.
    int level = 3;
    if (const auto* v = args.if_contains("level"); v && v->is_int64()) level = static_cast<int>(v->as_int64());
    static constexpr spdlog::level::level_enum kLevels[] = {spdlog::level::trace, spdlog::level::debug,
                                                            spdlog::level::info, spdlog::level::warn,
                                                            spdlog::level::err};
    // The clamp keeps the index within the five entries: 4 gives index 3, warn; 0 is treated as 1,
    // trace; 9 as 5, error. The message is passed as an argument, not as the format, so braces in
    // it are printed as they are.
    logger->log(kLevels[std::clamp(level, 1, 5) - 1], "{}", string_arg(args, "message"));
    respond(CommandReply::success(nullptr));
}

// Maps the full command name, as the page sends it, to its handler. The table is built on the
// first call and is not changed afterwards, so a new command needs only an entry here.
const std::map<std::string, Handler, std::less<>>& handlers() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {"plugin:window|minimize", window_action([](const StatePtr&, GtkWindow* w) { gtk_window_iconify(w); })},
        {"plugin:window|toggle_maximize", window_action(toggle_maximize)},
        {"plugin:window|internal_toggle_maximize", window_action(toggle_maximize)},
        {"plugin:window|close", window_action([](const StatePtr&, GtkWindow* w) { gtk_window_close(w); })},
        {"plugin:window|start_dragging",
         [](const StatePtr& state, const json::object&, host::Responder& respond) {
             if (main_window(state) == nullptr) return respond(window_gone());
             // Only arms the move; success does not mean that the window is moving. The drag
             // itself starts once the pointer passes the threshold with the button held.
             if (!arm_window_move(*state)) {
                 return respond(CommandReply::rejection(json::string("no button press to start dragging from")));
             }
             respond(CommandReply::success(nullptr));
         }},
        {"plugin:window|start_resize_dragging", start_resize_dragging},
        {"plugin:window|is_visible",
         window_query([](const StatePtr&, GtkWindow* w) -> json::value { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; })},
        {"plugin:window|is_minimized",
         window_query([](const StatePtr& s, GtkWindow*) -> json::value { return s->iconified; })},
        {"plugin:window|is_maximized",
         window_query([](const StatePtr&, GtkWindow* w) -> json::value { return gtk_window_is_maximized(w) != 0; })},
        {"plugin:window|is_focused",
         window_query([](const StatePtr&, GtkWindow* w) -> json::value { return gtk_window_is_active(w) != 0; })},
        {"plugin:window|is_decorated",
         window_query([](const StatePtr&, GtkWindow* w) -> json::value { return gtk_window_get_decorated(w) != 0; })},
        {"plugin:window|is_resizable",
         window_query([](const StatePtr&, GtkWindow* w) -> json::value { return gtk_window_get_resizable(w) != 0; })},
        {"plugin:window|is_fullscreen", window_query([](const StatePtr&, GtkWindow*) -> json::value { return false; })},
        {"plugin:window|title",
         window_query([](const StatePtr&, GtkWindow* w) -> json::value { return json::string(gtk_window_get_title(w)); })},
        {"plugin:window|theme", window_query([](const StatePtr&, GtkWindow*) -> json::value { return "dark"; })},
        {"plugin:window|scale_factor",
         window_query([](const StatePtr&, GtkWindow* w) -> json::value { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); })},
        {"plugin:window|inner_size",
         window_query([](const StatePtr&, GtkWindow* w) -> json::value {
             // GTK reports the size in logical pixels: at a scale factor of 2, a window of 1600 by
             // 1200 device pixels answers 800 and 600.
             int width = 0, height = 0;
             gtk_window_get_size(w, &width, &height);
             return json::object{{"width", width}, {"height", height}};
         })},
        {"plugin:app|version",
         [](const StatePtr&, const json::object&, host::Responder& r) { r(CommandReply::success(json::string(host::kAppVersion))); }},
        {"plugin:app|name",
         [](const StatePtr&, const json::object&, host::Responder& r) { r(CommandReply::success(json::string(host::kProductName))); }},
        {"plugin:app|identifier",
         [](const StatePtr&, const json::object&, host::Responder& r) { r(CommandReply::success(json::string(app::kAppIdentifier))); }},
        {"plugin:dialog|open", folder_picker},
        {"plugin:opener|open_url", open_url},
        {"plugin:process|restart", restart},
        {"plugin:process|exit", exit_process},
        {"plugin:log|log", page_log},
        // Events are delivered to every page listener; subscribing needs nothing of the host.
        {"plugin:event|listen", [](const StatePtr&, const json::object&, host::Responder& r) { r(CommandReply::success(nullptr)); }},
        {"plugin:event|unlisten", [](const StatePtr&, const json::object&, host::Responder& r) { r(CommandReply::success(nullptr)); }},
    };
    return table;
}

}  // namespace

// Entry point for the commands in the table. Many handlers call GTK directly, so it must be called
// on the main thread.
void handle_plugin_command(const StatePtr& state, const std::string& command, const json::object& args,
                           host::Responder respond) {
    auto it = handlers().find(command);
    if (it == handlers().end()) {
        // Unknown names are answered too, so the page's promise is rejected rather than left
        // pending.
        respond(CommandReply::rejection(json::string(fmt::format("{} is not supported by this window layer", command))));
        return;
    }
    // The handler gets a reference to this function's own responder: it either replies before
    // returning or, as folder_picker does, moves the responder out to reply later. Keeping the
    // reference itself would leave it dangling.
    it->second(state, args, respond);
}

}  // namespace app::webview
