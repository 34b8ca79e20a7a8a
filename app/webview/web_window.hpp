#pragma once
// Window "main": one undecorated GtkWindow holding the WebKitGTK web view, the page's schemes,
// the IPC handler and the plug-in commands. Everything here runs on the GTK main thread, except
// the HostWindow calls, which post to it.
#include <memory>
#include <string>
#include <vector>

#include "app/host/command_dispatcher.hpp"
#include "app/host/diff_scheme.hpp"
#include "app/host/host_window.hpp"

namespace app::webview {

struct WindowOptions {
    bool automation = false;                 // allow a WebDriver session to take the view
    std::vector<std::string> argv;           // for a process restart
    host::DiffBlobLookup diff_lookup;        // payloads of the diff scheme
    std::string initial_state_script;        // evaluated at document start, before the page's module
};

class WebWindow final : public host::HostWindow {
public:
    // Must be called on the main thread after gtk_init.
    static std::shared_ptr<WebWindow> create(host::CommandDispatcher& dispatcher, WindowOptions options);
    ~WebWindow() override;

    void emit(std::string event, boost::json::value payload) override;
    void show() override;
    void set_initial_state_script(std::string script) override;
    // Stops (or resumes) delivering the named event to the page; for the end-to-end tests.
    void mute_event(std::string event, bool muted);

    // Loads the page and runs the GTK main loop until the window closes; returns the exit code.
    int run();
    // Ends the main loop as a close of the window does, with `exit_code`; on the main thread.
    void end(int exit_code);

    struct State;

private:
    explicit WebWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace app::webview
