#pragma once
// The frame around every prepare and execute call: the job's own copies of what the runner
// holds, the repository opened for this call alone and freed right after it, and the
// open failure reported as the Git error with its log line.
#include <string>
#include <type_traits>
#include <variant>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "git_logic/filters/filter_processes.hpp"
#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/repository/progress.hpp"

namespace git_logic::operations {

// What one job carries of the runner: copies, released when the job ends.
struct JobCopies {
    std::string repo_path;
    shared_contracts::OperationMetadata metadata;  // its op_key prefixes the job's log line
    std::vector<shared_contracts::AuthenticatedAccount> accounts;
    CommitCacheHandle commit_cache;
    StatusSender status_sender;
    CancellationFlag cancel_flag;
};

template <class R>
struct CanEndCancelled : std::false_type {};
template <class... Alternatives>
struct CanEndCancelled<std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<Alternatives, execution_outcome::Cancelled> || ...)> {};

// A pass that failed because the user cancelled it while it waited on a filter ends Cancelled,
// as the contract has it, once everything written was put back (the failure names what could
// not be, and then stays the failure it is).
template <class R>
Result<R> cancelled_while_filtering(Result<R> result, const filters::FilterProcesses& processes,
                                    const JobCopies& copies) {
    if constexpr (CanEndCancelled<R>::value) {
        if (!result && copies.cancel_flag.is_set() && processes.cancelled_a_filter() &&
            result.error().display().find("put back, except") == std::string::npos) {
            runner_logger().info("[{}] Cancelled while filtering: {}", copies.metadata.op_key, result.error().display());
            return R{execution_outcome::Cancelled{}};
        }
    }
    return result;
}

// Opens the repository at exactly `copies.repo_path`, calls `step(const ExecutionContext&)`,
// frees the repository and hands the step's result on unchanged. When the repository cannot
// be opened the step is not called: the error line is logged and the result is Git with
// the library's error text.
template <class R, class Step>
Result<R> run_in_operation_frame(const JobCopies& copies, Step&& step) {
    auto repo = repository::open_repository(copies.repo_path);
    if (!repo) {
        std::string text = repo.error().text();
        runner_logger().error("[{}] Failed to open repository: {}", copies.metadata.op_key, text);
        return std::unexpected(shared_contracts::BackendError::git(std::move(text)));
    }
    // One registry of long-running filter processes for the whole call, clean and smudge, as git
    // keeps one per command; it serves this call's repository handle alone (never a read's) and
    // ends with the call. A wait on a filter ends with a cancellation, and a filter slow to
    // answer is shown with the file it works on.
    const filters::FilterProcessScope filter_processes(
        repo->get(), filters::FilterWaiting{[&copies] { return copies.cancel_flag.is_set(); },
                                            [&copies](std::string_view path) {
                                                repository::send_progress_value(
                                                    copies.status_sender, copies.metadata,
                                                    fmt::format("Filtering '{}'", path));
                                            }});
    const ExecutionContext context{*repo->get(), copies.commit_cache, copies.status_sender,
                                   copies.metadata, copies.accounts, copies.cancel_flag};
    Result<R> result = std::forward<Step>(step)(context);
    repo->reset();
    return cancelled_while_filtering(std::move(result), filter_processes.processes(), copies);
}

}  // namespace git_logic::operations
