#pragma once
// The window layer's own state; main thread only (other threads reach it through post_to_main).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <set>
#include <thread>

#include "app/host/command_dispatcher.hpp"
#include "web_window.hpp"

namespace app::webview {

struct WebWindow::State {
    WindowOptions options;
    host::CommandDispatcher* dispatcher = nullptr;
    std::thread::id main_thread;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;  // null once the view is gone
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;  // owned by the view
    GMainLoop* loop = nullptr;
    int exit_code = 0;
    bool shown = false;
    bool iconified = false;
    bool maximized = false;
    bool focused = false;
    // The last native button press on the view: where a window drag starts from
    // (window_drag.hpp); a move the page asked for waits, armed, for the pointer to move.
    bool have_press = false;
    bool button_held = false;
    bool move_armed = false;
    int press_button = 0;
    double press_x = 0;
    double press_y = 0;
    int press_x_root = 0;
    int press_y_root = 0;
    std::uint32_t press_time = 0;
    // Events not delivered to the page (end-to-end tests only).
    std::set<std::string, std::less<>> muted_events;
};

using StatePtr = std::shared_ptr<WebWindow::State>;

// Evaluates a script in the page (main thread); a view that is gone is a logged failure.
void evaluate_in_page(const StatePtr& state, const std::string& script, bool log_failure);
// Answers one "plugin:<plugin>|<command>" call (main thread); already checked against the allowlist.
void handle_plugin_command(const StatePtr& state, const std::string& command, const boost::json::object& args,
                           host::Responder respond);
// (Re)installs the IPC runtime and the initial-state script at document start.
void install_document_start_scripts(WebWindow::State& state);
// Ends the main loop with this exit code.
void quit_host(const StatePtr& state, int exit_code);

}  // namespace app::webview
