#pragma once
// The application behind the window, in start-up order:
//   start()    before the window: state-signal channel, AppServices (a failure is fatal),
//              RepositoryManager and GlobalAppState, then the eager load of the last repository;
//   install()  once window "main" exists: every command handler, then the initial-state script;
//   stop()     after the window's loop ended: cancels the reads, waits for the eager load, shuts every repository
//              session down (one after another), then stops the state broadcaster;
//   end_of_process()  what main returns, once the command dispatcher has been joined.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/commands_ui.hpp"
#include "app/host/command_dispatcher.hpp"
#include "app/host/host_window.hpp"
#include "app/shell/startup.hpp"
#include "app/state_management/global_state.hpp"

namespace app::shell {

class Shell {
public:
    // The error text of the persistence service when the application folder cannot be used.
    std::expected<void, std::string> start();
    void install(host::CommandDispatcher& dispatcher, std::shared_ptr<host::HostWindow> window);
    void stop();
    // The last step before the process ends, after the dispatcher was joined (its lanes hand
    // their saves to the state files' queues): what the queues hold lands, each file waiting
    // for its lock once at most; later saves are refused.
    void close_state_files();

    // The `diff` scheme's payloads.
    std::optional<std::string> blob(std::string_view id) const;

    state_management::GlobalAppStateHandle state() const;
    const std::optional<std::string>& eager_load_path() const { return eager_load_.path; }
    // Waits for the eager load started by start() (tests).
    void wait_for_eager_load() { eager_load_.wait(); }
    // What a signal asking the process to end does at once, before the shut-down: the reads are
    // cancelled and so is the active repository's running operation (it puts back what it wrote).
    void cancel_running_work() const;

private:
    mutable std::mutex mutex_;
    state_management::GlobalAppStateHandle state_;
    EagerLoad eager_load_;
    std::shared_ptr<commands::BroadcasterSlot> broadcaster_ = std::make_shared<commands::BroadcasterSlot>();
    std::chrono::steady_clock::time_point started_;
    std::chrono::nanoseconds init_duration_{};
    std::chrono::steady_clock::time_point builder_started_;
    bool stopped_ = false;
};

// The last step of main, after the dispatcher was joined and the shell stopped: `code`, once the
// reads abandoned at exit have ended (their filters ended and reaped); when some still run after
// a few seconds, the end of the process with `code` at once (after the logs are flushed): they
// write nothing, and must not run on while the process's static objects are torn down.
int end_of_process(int code);

// Cancels every read of the process (git_logic/filters/reads_cancel.hpp): what a signal asking
// the process to end does first, and stop() does.
void cancel_reads();

}  // namespace app::shell
