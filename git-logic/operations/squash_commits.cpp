/*
 * Gathers everything a squash plan needs: the source commits first, then the target, both read
 * through one commit cache. A load error ends prepare at once, so a plan exists only when both
 * loads succeeded. initial_state then wraps that plan in the state type execute takes.
 */
#include "git_logic/operations/squash_commits.hpp"

#include <fmt/format.h>

#include "git_logic/history/load_commits.hpp"
#include "git_logic/operations/runner_log.hpp"

namespace git_logic::operations {

Result<SquashCommitsPlan> SquashCommitsOperation::prepare(const ExecutionContext& ctx) && {
    auto& log = operation_logger(kSquashCommitsLogTarget);
    const auto& sources = args.source_commit_ids;
    log.debug("Squash-commits: Preparing plan to squash {} commits into {}", sources.size(), args.target_commit_id);
    // The processor always lends the repository's cache; a run without one reads through a
    // cache of its own.
    history::CommitCacheHandle cache = ctx.commit_cache ? ctx.commit_cache : history::make_commit_cache();

    log.info("Squash-commits: Loading {} source commits", sources.size());
    auto source_commits = history::load_commits(&ctx.repo, *cache, sources);
    if (!source_commits) return std::unexpected(std::move(source_commits.error()));

    log.info("Squash-commits: Loading target commit");
    // load_commits takes a range of ids, so the single target goes in as an array of one.
    const shared_contracts::ObjectId target_ids[] = {args.target_commit_id};
    auto target = history::load_commits(&ctx.repo, *cache, target_ids);
    if (!target) return std::unexpected(std::move(target.error()));
    // An empty result from a successful load gets its own error here, because front() below needs
    // at least one element.
    if (target->empty())
        return std::unexpected(
            shared_contracts::BackendError::generic(fmt::format("Failed to load target commit {}", args.target_commit_id)));

    log.info("Squash-commits: Plan prepared with {} source commits", source_commits->size());
    // prepare is callable only on an rvalue, so the message may be moved out of args: the
    // operation is spent after this call.
    return SquashCommitsPlan{std::move(*source_commits), std::move(args.new_commit_message), std::move(target->front())};
}

SquashCommitsOperation::State SquashCommitsOperation::initial_state(Plan plan) {
    return State{std::nullopt, share_plan(std::move(plan))};
}

Result<ExecutionOutcome<SquashCommitsOperation::State>> SquashCommitsOperation::execute(const ExecutionContext&,
                                                                                       State) {
    return std::unexpected(shared_contracts::BackendError::generic(kSquashCommitsNotImplemented));
}

}  // namespace git_logic::operations
