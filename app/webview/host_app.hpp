#pragma once
// The desktop host: GTK start-up, logging, window "main" and its main loop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/host/command_dispatcher.hpp"
#include "app/host/diff_scheme.hpp"
#include "app/host/host_window.hpp"

namespace app::webview {

struct HostOptions {
    bool automation = false;
    std::vector<std::string> argv;
    // Runs once logging is set up, before the window is created (start-up work that overlaps
    // the window's creation); a false result ends the process with status 1.
    std::function<bool()> before_window;
    // Installs the application's command handlers once the window exists.
    std::function<void(host::CommandDispatcher&, std::shared_ptr<host::HostWindow>)> install_commands;
    host::DiffBlobLookup diff_lookup;
    std::string initial_state_script;
    // Runs once the window's loop has ended, before the commands still running are waited for:
    // the sessions are shut down here, so a command waiting on one ends with them.
    std::function<void()> after_window;
    // Runs on the main loop when SIGTERM, SIGINT or SIGHUP arrives, before the window is ended:
    // the running work is cancelled here, at once, as the window-less back end cancels it.
    std::function<void()> on_exit_signal;
};

// Returns the process exit code; a missing display is one line on standard error and 1.
int run_host(HostOptions options);

// Commands the end-to-end tests use; installed only in automation mode.
void install_test_commands(host::CommandDispatcher& dispatcher, std::shared_ptr<host::HostWindow> window,
                           host::DiffBlobLookup& diff_lookup);

}  // namespace app::webview
