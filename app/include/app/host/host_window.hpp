#pragma once
// What the commands may ask of the window layer; every call is safe from any thread and
// never waits for the main thread.
#include <boost/json.hpp>

#include <memory>
#include <string>

#include "app/host/command_dispatcher.hpp"

namespace app::host {

class HostWindow {
public:
    virtual ~HostWindow() = default;
    // Sends a named event to the page (dropped with a logged failure once the view is gone).
    virtual void emit(std::string event, boost::json::value payload) = 0;
    // Makes window "main" visible; no focus request, no restore of a minimised window.
    virtual void show() = 0;
    // Replaces the script evaluated at document start, after the IPC runtime and before the
    // page's module (the injected first state). Takes effect for the next page load; the first
    // load sees it when it is set before the main loop runs.
    virtual void set_initial_state_script(std::string script) = 0;
};

// The commands the window layer answers itself (show_main_window); the shell may replace them.
void install_window_commands(CommandDispatcher& dispatcher, std::shared_ptr<HostWindow> window);

}  // namespace app::host
