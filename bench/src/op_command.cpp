// `stravel-bench op REPO COMMAND ARGS-JSON [--on-conflict abort|ours|theirs|pause]`: runs one
// repository-changing command through the operation runner, as the command processor does.
// COMMAND is the command's name in the bindings table (cherry_pick_commits, reorder_commits,
// ...), ARGS-JSON its argument record as the page sends it (ignored by commands without one).
//
// Progress and pauses go to standard error, one line each; the last line of standard output is
// the completion report. On a conflict: `abort` (the default) aborts; `ours` / `theirs`
// resolve every conflicted file that way in memory and continue with the commit's own
// message; `pause` checks the conflict out to disk and leaves it there.
//
// Exit status: 0 success, 1 failure, refusal or an aborted conflict, 3 left paused on disk,
// 128 + N ended by signal N (SIGTERM, SIGINT, SIGHUP: the run is cancelled first),
// 2 usage. STRAVEL_LOG=debug|info|... shows the engine's log on standard error.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/json/parse.hpp>
#include <fmt/core.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "git_logic/history/commit_cache.hpp"
#include "git_logic/history/load_commits.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/operations/bindings.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "shared_contracts/exit_signals.hpp"
#include "shared_contracts/json_reader.hpp"
#include "shared_contracts/json_writer.hpp"
#include "shared_contracts/log_line_cut.hpp"
#include "shared_contracts/random_id.hpp"
#include "shared_contracts/timestamp.hpp"
#include "subcommand.hpp"

namespace {

namespace sc = shared_contracts;
namespace cc = shared_contracts::concurrency;
namespace ops = git_logic::operations;

enum class OnConflict { Abort, Ours, Theirs, Pause };

int usage_error(std::string_view message) {
    fmt::print(stderr, "stravel-bench op: {}\nusage: stravel-bench op REPO COMMAND ARGS-JSON "
                       "[--on-conflict abort|ours|theirs|pause]\n",
               message);
    return 2;
}

template <class Command>
constexpr bool has_args() {
    return requires(Command c) { c.args; };
}

// The command of the given type, its arguments read from the JSON value.
template <std::size_t I = 0>
sc::ReadResult<sc::RepositoryCommand> command_of_type(sc::OperationType type, const boost::json::value& json) {
    if constexpr (I == std::variant_size_v<sc::RepositoryCommand>) {
        return std::unexpected(std::string("no command for this operation type"));
    } else {
        using Command = std::variant_alternative_t<I, sc::RepositoryCommand>;
        if (ops::CommandOperationType<Command>::value != type) return command_of_type<I + 1>(type, json);
        Command command{};
        if constexpr (has_args<Command>()) {
            auto args = sc::read_json<decltype(command.args)>(json);
            if (!args) return std::unexpected(std::move(args.error()));
            command.args = std::move(*args);
        }
        return sc::RepositoryCommand(std::move(command));
    }
}

void set_up_logging() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto level = spdlog::level::warn;
    if (const char* env = std::getenv("STRAVEL_LOG"); env != nullptr && *env != '\0')
        level = spdlog::level::from_str(env);
    sink->set_level(level);
    auto logger = std::make_shared<spdlog::logger>("stravel-bench", sc::cutting_long_lines({sink}));
    logger->set_level(level);
    spdlog::set_default_logger(logger);
    spdlog::set_level(level);
}

std::string progress_line(const sc::OperationProgress& progress) {
    return std::visit(
        [&](const auto& step) {
            using S = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<S, sc::progress_step::Message>)
                return fmt::format("progress {}/{} {}", progress.current_step, progress.total_steps, step.label);
            else
                return fmt::format("progress {}/{} {} {}", progress.current_step, progress.total_steps, step.label,
                                   step.file_name);
        },
        progress.step);
}

// The in-memory resolution that takes one side of every conflicted file, with the replayed
// commit's own message.
std::optional<sc::UserAction> resolve_every_file(const std::string& repo_path,
                                                 const sc::pause_reason::InMemConflict& conflict,
                                                 sc::ResolutionStrategy strategy) {
    auto repo = git_logic::repository::open_repository(repo_path);
    if (!repo) return std::nullopt;
    auto cache = git_logic::history::make_commit_cache();
    auto commits = git_logic::history::load_commits(repo->get(), *cache,
                                                     std::span<const sc::ObjectId>(&conflict.commit_being_applied_oid, 1));
    if (!commits || commits->empty()) return std::nullopt;
    sc::user_action::ContinueAfterInMemResolution action;
    action.commit_message = sc::CommitMessage{commits->front()->title, commits->front()->body};
    for (const auto& file : conflict.changed_files) {
        if (std::holds_alternative<sc::conflict_status::Unconflicted>(file.conflict_status)) continue;
        action.file_modifications.push_back(sc::FileModificationIntent{
            file.path, std::nullopt,
            sc::modification_action::AddOrUpdate{sc::content_source::ConflictFromConflictData{strategy}}});
    }
    return sc::UserAction(std::move(action));
}

int run_op(std::span<const std::string> args) {
    const std::string& repo_path = args[0];
    const std::string& command_name = args[1];
    OnConflict on_conflict = OnConflict::Abort;
    if (args.size() > 3) {
        if (args.size() != 5 || args[3] != "--on-conflict") return usage_error("unknown option '" + args[3] + "'");
        const std::string& choice = args[4];
        if (choice == "abort") on_conflict = OnConflict::Abort;
        else if (choice == "ours") on_conflict = OnConflict::Ours;
        else if (choice == "theirs") on_conflict = OnConflict::Theirs;
        else if (choice == "pause") on_conflict = OnConflict::Pause;
        else return usage_error("--on-conflict takes abort, ours, theirs or pause");
    }
    const ops::OperationBinding* binding = nullptr;
    for (const auto& b : ops::kOperationBindings)
        if (b.command == command_name) binding = &b;
    if (binding == nullptr) return usage_error("unknown command '" + command_name + "'");

    boost::system::error_code ec;
    const boost::json::value json = boost::json::parse(args[2], ec);
    if (ec) return usage_error("ARGS-JSON is not JSON: " + ec.message());
    auto command = command_of_type(binding->type, json);
    if (!command) return usage_error("invalid arguments for " + command_name + ": " + command.error());

    set_up_logging();
    git_logic::repository::ensure_libgit2();

    auto [status_tx, status_rx] = cc::bounded_queue<sc::ProcessorStatus>(ops::kStatusChannelCapacity);
    auto [action_tx, action_rx] = cc::bounded_queue<sc::UserAction>(ops::kUserActionChannelCapacity);
    auto [cancel_tx, cancel_rx] = cc::one_shot();
    const sc::OperationMetadata metadata = ops::make_operation_metadata(binding->type);
    ops::RunnerSetup setup{metadata,
                           repo_path,
                           {},
                           std::move(action_rx),
                           std::move(status_tx),
                           git_logic::history::make_commit_cache(),
                           std::make_shared<ops::VolatileConflictCache>(),
                           std::move(cancel_rx),
                           std::nullopt,
                           {}};
    ops::RunnerTask task = ops::spawn_operation(std::move(*command), std::move(setup));

    bool left_paused = false;
    // The run's cancellation, sent once: by a pause left on disk, or by SIGTERM, SIGINT or
    // SIGHUP (the operation then ends as a cancelled one does, putting back what it wrote).
    std::mutex cancel_mutex;
    std::optional<cc::OneShotSender<>> cancel(std::move(cancel_tx));
    auto send_cancel = [&] {
        std::scoped_lock lock(cancel_mutex);
        if (cancel) std::move(*cancel).send();
        cancel.reset();
    };
    std::atomic<int> ended_by{0};
    const sc::ExitSignals exit_signals([&](int signal_number) {
        if (ended_by.exchange(signal_number) != 0) return;
        fmt::print(stderr, "signal {}: cancelling\n", signal_number);
        send_cancel();
    });
    for (;;) {
        auto status = status_rx.recv();
        if (!status) break;  // the run has ended and every sender is gone
        if (const auto* busy = std::get_if<sc::processor_status::Busy>(&*status)) {
            if (busy->progress) fmt::print(stderr, "{}\n", progress_line(*busy->progress));
            continue;
        }
        const auto* paused = std::get_if<sc::processor_status::Paused>(&*status);
        if (paused == nullptr) continue;
        fmt::print(stderr, "paused {}\n", sc::to_json(paused->reason));
        const auto* in_memory = std::get_if<sc::pause_reason::InMemConflict>(&paused->reason);
        std::optional<sc::UserAction> action;
        if (on_conflict == OnConflict::Pause) {
            if (in_memory != nullptr) {
                action = sc::user_action::CheckoutConflictToDisk{};
            } else {
                // On disk now: end the run and leave the conflict for the user.
                left_paused = true;
                send_cancel();
                continue;
            }
        } else if (on_conflict != OnConflict::Abort && in_memory != nullptr) {
            action = resolve_every_file(repo_path, *in_memory,
                                        on_conflict == OnConflict::Ours ? sc::ResolutionStrategy::Ours
                                                                        : sc::ResolutionStrategy::Theirs);
        }
        if (!action) {
            action = sc::user_action::Abort{};
        }
        if (auto sent = action_tx.try_send(std::move(*action)); !sent)
            fmt::print(stderr, "could not send the decision: {}\n", cc::to_string(sent.error()));
    }

    auto joined = task.join();
    sc::CompletionReport report = sc::completion_report::Success{};
    int exit_code = 0;
    if (!joined) {
        report = sc::completion_report::Failure{sc::BackendError::panic(joined.error().to_string())};
        exit_code = 1;
    } else if (!*joined) {
        report = sc::completion_report::Failure{joined->error()};
        exit_code = 1;
    } else if (**joined == ops::RunOutcome::Cancelled) {
        report = sc::completion_report::Cancelled{};
        exit_code = left_paused ? 3 : 1;
    }
    if (ended_by != 0) exit_code = 128 + ended_by;
    const sc::LastCompletionReport last{sc::random_id(), sc::utc_now(), metadata, std::move(report)};
    fmt::print("{}\n", sc::to_json(last));
    std::fflush(stdout);
    return exit_code;
}

const bool registered = bench::register_subcommand(
    {"op", "op REPO COMMAND ARGS-JSON [--on-conflict abort|ours|theirs|pause]", 3, 5, &run_op});

}  // namespace
