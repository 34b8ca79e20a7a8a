// stravel-invoke [--app-dir DIR] [--open REPO] COMMAND ARGS-JSON [COMMAND ARGS-JSON ...]
// (also reached as `stravel-bench invoke`, which runs this executable)
// Starts the back end as the application does, without a window, runs the commands in order
// through the dispatcher and prints one JSON line per reply and per state event:
//   {"command":NAME,"reply":VALUE} or {"command":NAME,"error":VALUE}, {"event":NAME,"payload":VALUE}
// A write command waits for its completion report before the next command runs. A command
// written with a trailing "&" (`get_workspace_diff&`) is only sent: its line is printed when its
// reply comes, and the next command goes at once; at the end the back end exits as the
// application does, whatever such calls still run. A clone_repository waits for the clone to end
// (the folder is then a repository, or gone or empty after a failure).
// `--hold-write N` (for process tests): once the Nth file of a working-tree write has landed, a
// line {"held":PATH,"landed":N} is printed and the write waits there until its operation is
// cancelled (a signal, say), so that the cancellation is always seen in the middle of the write.
// `--hold-clone PHASE` (fetching, fetched, connectivity, checkout): a clone that reaches the phase
// prints {"held_clone":PHASE} and waits there until it is cancelled.
// The exit status is 0 when every command succeeded (a clone: its folder is then a repository), 1
// after a failed one, 128 + the signal that ended the back end.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "app/commands/commands_repo_write.hpp"
#include "app/shell/shell.hpp"
#include "git_logic/operations/clone.hpp"
#include "git_logic/worktree/write_cancellation.hpp"
#include "shared_contracts/exit_signals.hpp"
#include "shared_contracts/log_line_cut.hpp"

namespace {

std::mutex print_mutex;
FILE* json_out = stdout;

void print_line(const boost::json::object& line) {
    std::lock_guard lock(print_mutex);
    std::fputs((boost::json::serialize(line) + "\n").c_str(), json_out);
    std::fflush(json_out);
}

// The JSON lines keep the real standard output; anything else the back end prints goes to
// standard error.
void keep_stdout_for_json() {
    std::fflush(stdout);
    const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (out < 0) return;
    if (FILE* file = ::fdopen(out, "w")) {
        json_out = file;
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    } else {
        ::close(out);
    }
}

// The window the commands see: events become output lines.
struct PrintingWindow : app::host::HostWindow {
    void emit(std::string event, boost::json::value payload) override {
        print_line({{"event", event}, {"payload", std::move(payload)}});
    }
    void show() override {}
    void set_initial_state_script(std::string) override {}
};

// Sends a call whose reply is printed whenever it comes.
void send(app::host::CommandDispatcher& dispatcher, const std::string& name, boost::json::object args) {
    app::host::CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.window_label = "main";
    c.respond = [name](app::host::CommandReply r) {
        print_line({{"command", name}, {r.ok ? "reply" : "error", std::move(r.value)}});
    };
    if (!dispatcher.dispatch(std::move(c)))
        print_line({{"command", name}, {"error", app::host::generic_error("Unknown command: " + name)}});
}

app::host::CommandReply call(app::host::CommandDispatcher& dispatcher, const std::string& name,
                             boost::json::object args) {
    std::promise<app::host::CommandReply> reply;
    app::host::CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.window_label = "main";
    c.respond = [&reply](app::host::CommandReply r) { reply.set_value(std::move(r)); };
    if (!dispatcher.dispatch(std::move(c)))
        return app::host::CommandReply::rejection(app::host::generic_error("Unknown command: " + name));
    return reply.get_future().get();
}

std::optional<std::string> last_report_id(const app::state_management::GlobalAppState& state) {
    auto context = state.repository_manager->active_context();
    if (!context) return std::nullopt;
    return context->last_completion_report->with_read(
        [](const auto& report) { return report ? std::optional<std::string>(report->id) : std::nullopt; });
}

// Waits until the active repository has a completion report other than `before`.
bool wait_for_completion(const app::state_management::GlobalAppState& state, const std::optional<std::string>& before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto now = last_report_id(state);
        if (now && now != before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Waits until no clone runs into `target` any more.
bool wait_for_clone(const app::state_management::GlobalAppState& state, const std::string& target) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!state.repository_manager->is_being_cloned(target)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Holds the write whose `landed`th file just landed until its operation is cancelled (once).
void hold_write_at(std::size_t landed_at) {
    auto held = std::make_shared<std::atomic<bool>>(false);
    git_logic::worktree::write_cancellation_test_hooks().before_check =
        [landed_at, held](std::size_t landed, std::string_view path, git_logic::worktree::WriteCancellation cancel) {
            if (landed != landed_at || cancel == nullptr || held->exchange(true)) return;
            print_line({{"held", std::string(path)}, {"landed", landed}});
            cancel->wait_until_set();
        };
}

// Holds a clone once it reaches the phase named `name` until it is cancelled; false for a name
// that is no phase.
bool hold_clone_at(std::string_view name) {
    using git_logic::operations::ClonePhase;
    static constexpr std::pair<std::string_view, ClonePhase> kPhases[] = {
        {"fetching", ClonePhase::Fetching},
        {"fetched", ClonePhase::Fetched},
        {"connectivity", ClonePhase::Connectivity},
        {"checkout", ClonePhase::CheckingOut},
    };
    const auto* found = std::ranges::find(kPhases, name, &std::pair<std::string_view, ClonePhase>::first);
    if (found == std::end(kPhases)) return false;
    git_logic::operations::clone_test_hooks().at_phase =
        [held = found->second, text = std::string(name)](ClonePhase phase, const auto& token) {
            if (phase != held) return;
            print_line({{"held_clone", text}});
            token.wait_until_set();
        };
    return true;
}

bool is_write_command(std::string_view name) {
    auto names = app::commands::write_command_names();
    return std::ranges::find(names, name) != names.end();
}

int run_invoke(std::vector<std::string> args) {
    std::optional<std::string> open;
    while (!args.empty() && args.front().starts_with("--")) {
        if (args.size() < 2) {
            std::fprintf(stderr, "invoke: %s needs a value\n", args.front().c_str());
            return 2;
        }
        if (args[0] == "--app-dir") ::setenv("APPDATA", args[1].c_str(), 1);
        else if (args[0] == "--open") open = args[1];
        else if (args[0] == "--hold-write") hold_write_at(std::stoul(args[1]));
        else if (args[0] == "--hold-clone") {
            if (!hold_clone_at(args[1])) {
                std::fprintf(stderr, "invoke: no clone phase %s\n", args[1].c_str());
                return 2;
            }
        }
        else {
            std::fprintf(stderr, "invoke: unknown option %s\n", args[0].c_str());
            return 2;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || args.size() % 2 != 0) {
        std::fprintf(stderr, "invoke: commands come as pairs of COMMAND ARGS-JSON\n");
        return 2;
    }
    std::vector<std::pair<std::string, boost::json::object>> commands;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        boost::system::error_code ec;
        auto parsed = boost::json::parse(args[i + 1], ec);
        if (ec || !parsed.is_object()) {
            std::fprintf(stderr, "invoke: the arguments of %s are not a JSON object\n", args[i].c_str());
            return 2;
        }
        commands.emplace_back(args[i], std::move(parsed.as_object()));
    }

    // Standard output carries only the JSON lines; the log goes to standard error.
    keep_stdout_for_json();
    auto logger = std::make_shared<spdlog::logger>(
        "git_stravel", shared_contracts::cutting_long_lines({std::make_shared<spdlog::sinks::stderr_sink_mt>()}));
    logger->set_level(spdlog::level::warn);
    spdlog::set_default_logger(logger);

    app::shell::Shell shell;
    // SIGTERM, SIGINT, SIGHUP: the running operation is cancelled (it puts back what it wrote),
    // no further command runs, and the back end exits as at the end of its commands, every lock
    // let go; the exit status says which signal ended it (128 + its number, as a shell tells).
    std::atomic<int> ended_by{0};
    const shared_contracts::ExitSignals exit_signals([&](int signal_number) {
        if (ended_by.exchange(signal_number) != 0) return;
        spdlog::warn("Signal {} received; cancelling the running operation and exiting", signal_number);
        // The running operation and every read (one stalled on a filter, the open's status) end.
        shell.cancel_running_work();
    });
    if (auto started = shell.start(); !started) {
        std::fprintf(stderr, "invoke: %s\n", started.error().c_str());
        return 1;
    }
    shell.wait_for_eager_load();
    int code = 0;
    {
        app::host::CommandDispatcher dispatcher(4);
        shell.install(dispatcher, std::make_shared<PrintingWindow>());
        call(dispatcher, "frontend_ready", {});
        if (open) {
            auto opened = call(dispatcher, "open_repository", {{"path", *open}});
            if (!opened.ok) {
                print_line({{"command", "open_repository"}, {"error", opened.value}});
                code = 1;
            }
        }
        const auto state = shell.state();
        for (auto& [name, command_args] : commands) {
            if (code != 0 || ended_by != 0) break;
            if (name.ends_with('&')) {
                send(dispatcher, name.substr(0, name.size() - 1), std::move(command_args));
                continue;
            }
            const auto before = last_report_id(*state);
            const auto* target = command_args.if_contains("targetPath");
            const std::string clone_target =
                name == "clone_repository" && target != nullptr && target->is_string() ? std::string(target->as_string()) : "";
            auto reply = call(dispatcher, name, std::move(command_args));
            if (reply.ok && !clone_target.empty() && !wait_for_clone(*state, clone_target)) {
                print_line({{"command", name}, {"error", app::host::generic_error("The clone did not end")}});
                code = 1;
                continue;
            }
            // A clone is answered once it started: it succeeded when its folder is a repository.
            if (reply.ok && !clone_target.empty() && ended_by == 0 &&
                !std::filesystem::is_directory(std::filesystem::path(clone_target) / ".git")) {
                print_line({{"command", name}, {"error", app::host::generic_error("The clone failed (see the log)")}});
                code = 1;
                continue;
            }
            if (reply.ok && is_write_command(name) && !wait_for_completion(*state, before)) {
                print_line({{"command", name}, {"error", app::host::generic_error("No completion report")}});
                code = 1;
                continue;
            }
            print_line({{"command", name}, {reply.ok ? "reply" : "error", reply.value}});
            if (!reply.ok) code = 1;
        }
        // The last state change reaches the output before the broadcaster stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        dispatcher.join();
    }
    shell.stop();
    shell.close_state_files();
    if (ended_by != 0) code = 128 + ended_by;
    return app::shell::end_of_process(code);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) {
        std::fprintf(stderr,
                     "usage: stravel-invoke [--app-dir DIR] [--open REPO] COMMAND ARGS-JSON [COMMAND ARGS-JSON ...]\n");
        return 2;
    }
    return run_invoke(std::move(args));
}
