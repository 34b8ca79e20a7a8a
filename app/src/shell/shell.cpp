/*
 * Carries the application from start to exit. start builds the shared state and begins loading the
 * last repository, install connects commands and the initial page state to the window, and stop
 * ends reads, the load and the repositories in that order. end_of_process then gives leftover
 * reads a limited time. The state handle is guarded by a mutex, and methods work on a copy of it
 * outside the lock. start must succeed before install, which uses the state without a null check.
 */
#include "app/shell/shell.hpp"

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/author_discovery.hpp"
#include "app/commands/commands_auth.hpp"
#include "app/commands/repository_commands.hpp"
#include "app/logging.hpp"
#include "git_logic/filters/reads_cancel.hpp"
#include "git_logic/repository/duration_format.hpp"

namespace app::shell {
namespace sm = app::state_management;
namespace {

spdlog::logger& log() { return target_logger(kShellLogTarget); }

}  // namespace

std::expected<void, std::string> Shell::start() {
    started_ = std::chrono::steady_clock::now();
    git_logic::filters::allow_reads();
    auto [tx, rx] = sm::make_state_signal_channel();
    auto services = sm::create_app_services(std::move(tx), std::move(rx));
    // On this path the state stays null, which stop, blob and the other methods with a null check
    // accept.
    if (!services) return std::unexpected(services.error());
    auto made = sm::make_global_app_state(*services);
    {
        std::scoped_lock lock(mutex_);
        state_ = made;
    }
    // The load runs on its own thread, so start returns without waiting for the repository to
    // open.
    eager_load_ = start_eager_load(made);
    init_duration_ = std::chrono::steady_clock::now() - started_;
    // install measures the pre-setup time from here, the gap between the end of start and its own
    // call.
    builder_started_ = std::chrono::steady_clock::now();
    return {};
}

void Shell::install(host::CommandDispatcher& dispatcher, std::shared_ptr<host::HostWindow> window) {
    const auto pre_setup = std::chrono::steady_clock::now() - builder_started_;
    const auto setup_started = std::chrono::steady_clock::now();
    auto current = state();
    commands::install_repository_commands(dispatcher, current);
    commands::install_auth_commands(dispatcher, current);
    commands::install_ui_commands(dispatcher, current, broadcaster_, commands::window_event_sink(window));

    // An empty script means the payload could not be serialized; the window then gets no initial
    // state.
    std::string script = initial_state_script_for(eager_load_.path, *current);
    if (!script.empty()) {
        window->set_initial_state_script(std::move(script));
        log().info("Successfully injected initial state payload into window");
    }
    log().info("[Performance] Setup hook completed");
    using git_logic::repository::format_duration_debug;
    std::string line = fmt::format("[Performance] Setup hook started, init took {}, pre-setup took {}, setup took {}\n",
                                   format_duration_debug(init_duration_), format_duration_debug(pre_setup),
                                   format_duration_debug(std::chrono::steady_clock::now() - setup_started));
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void Shell::stop() {
    auto current = state();
    {
        // Testing and setting the flag under one lock lets a single caller do the shut-down. A
        // second caller returns at once and does not wait for the first to finish.
        std::scoped_lock lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    log().info("Application exit requested - shutting down repositories");
    // Every read ends: a filter one waits on is ended, so the eager load (which finishes first,
    // so that no session starts after the shut-down) and the reads the page asked for end soon.
    cancel_reads();
    eager_load_.wait();
    author_discovery::stop_author_discovery();
    if (current) current->repository_manager->shutdown_all();
    broadcaster_->stop();
    log().info("Repository shutdown complete");
}

void Shell::close_state_files() {
    if (auto current = state()) current->services->persistence->close_edit_queues();
}

std::optional<std::string> Shell::blob(std::string_view id) const {
    auto current = state();
    if (!current) return std::nullopt;
    auto payload = current->services->blob_store->get(id);
    if (!payload) return std::nullopt;
    // Returns a copy, so the caller does not depend on the store keeping the entry.
    return std::string(*payload);
}

void cancel_reads() { git_logic::filters::cancel_reads(); }

// Cancels current work but leaves the repositories open, unlike stop. The empty key matches
// whichever operation is active, and try_send does not wait for room, so this call is not held up
// by a full queue.
void Shell::cancel_running_work() const {
    cancel_reads();
    if (auto current = state()) {
        if (auto control = current->repository_manager->active_control_sender())
            (void)control->try_send(shared_contracts::processor_control_signal::CancelActiveOperation{""});
        // A clone runs outside every repository's processor.
        current->repository_manager->cancel_clones();
    }
}

// Returns the code if the reads end in time; otherwise it ends the process itself and does not
// return.
int end_of_process(int code) {
    // The reads were cancelled at the shut-down: each ends at its next wait on a filter, that
    // filter ended and reaped. A read busy elsewhere (a long diff) is given a few seconds, within
    // the exit bound, before it is left unfinished.
    cancel_reads();
    constexpr auto kReadsEndBound = std::chrono::seconds(6);
    const auto until = std::chrono::steady_clock::now() + kReadsEndBound;
    // Polls every 10 ms for at most 6 seconds, so about 600 checks, and leaves as soon as the
    // count reaches zero.
    while (commands::ReadJobPool::running_jobs() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t running = commands::ReadJobPool::running_jobs();
    if (running == 0) return code;
    log().info("Leaving {} abandoned read(s) unfinished", running);
    // _Exit runs no destructors or exit handlers, so log and stdio buffers have to be flushed by
    // hand first.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    std::_Exit(code);
}

sm::GlobalAppStateHandle Shell::state() const {
    std::scoped_lock lock(mutex_);
    return state_;
}

}  // namespace app::shell
