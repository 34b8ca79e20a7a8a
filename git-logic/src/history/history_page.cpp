#include "git_logic/history/history_page.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "git_logic/history/history_walk_cache.hpp"
#include "git_logic/history/load_commits.hpp"
#include "git_logic/repository/duration_format.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/read_ops_log.hpp"

namespace git_logic::history {

using repository::CommitHandle;
using repository::OdbHandle;
using repository::format_millis;
using repository::read_ops_logger;
namespace {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;

std::string option_debug(const std::optional<ObjectId>& id) {
    return id ? "Some(" + id->short_hex() + ")" : std::string("None");
}

using Step = HistoryWalk::Step;
using StepKind = HistoryWalk::StepKind;

// The next step of the walk; an error is logged and kept in `broken` (libgit2's error is read once).
Step next_step(HistoryWalk& walk, std::optional<BackendError>& broken) {
    Step step = walk.next();
    if (step.kind == StepKind::Error) {
        const shared_contracts::GitError error = shared_contracts::GitError::last(step.error);
        read_ops_logger().warn("Error walking commit history: {}", error.text());
        broken = BackendError::git(error.text());
    }
    return step;
}

void log_why_walk_ended(std::size_t parents, const ObjectId& id) {
    if (parents == 0)
        read_ops_logger().debug("Reached root commit {}, no more pages", id.short_hex());
    else
        read_ops_logger().warn("Revwalk ended but commit {} has parents, setting no next page", id.short_hex());
}

// A walk from `start`: with `own_repository`, on a repository of its own over the caller's object
// database, so that it can outlive the call and the caller's handle.
shared_contracts::Result<std::unique_ptr<LiveHistoryWalk>> new_live_walk(git_repository* repository,
                                                                         const ObjectId& start, bool own_repository) {
    auto live = std::make_unique<LiveHistoryWalk>();
    live->start = start;
    git_repository* const folder = repository;
    if (own_repository) {
        git_odb* raw_odb = nullptr;
        if (const int rc = git_repository_odb(&raw_odb, repository); rc < 0)
            return std::unexpected(BackendError::from_git_error(rc));
        const OdbHandle odb(raw_odb);
        git_repository* raw_repository = nullptr;
        if (const int rc = git_repository_wrap_odb(&raw_repository, odb.get()); rc < 0)
            return std::unexpected(BackendError::from_git_error(rc));
        live->repository.reset(raw_repository);
        repository = raw_repository;
    }
    auto walk = HistoryWalk::start(repository, start, folder);
    if (!walk) return std::unexpected(std::move(walk.error()));
    live->walk.emplace(std::move(*walk));
    return live;
}

}  // namespace

shared_contracts::Result<shared_contracts::CommitHistoryPage> get_commit_history_page(
    git_repository* repository, CommitCache& cache, const ObjectId& start_oid, std::uint64_t page_size,
    const std::optional<ObjectId>& page_token) {
    return get_commit_history_page(repository, cache, nullptr, start_oid, page_size, page_token);
}

shared_contracts::Result<shared_contracts::CommitHistoryPage> get_commit_history_page(
    git_repository* repository, CommitCache& cache, HistoryWalkCache* walks, const ObjectId& start_oid,
    std::uint64_t page_size, const std::optional<ObjectId>& page_token) {
    const auto start = std::chrono::steady_clock::now();
    // A walk that handed out the token last goes on where it stopped; its next commit is already read.
    std::unique_ptr<LiveHistoryWalk> live;
    if (walks && page_token) live = walks->take(start_oid, *page_token);
    const bool continued = live != nullptr;
    if (!live) {
        auto fresh = new_live_walk(repository, start_oid, walks != nullptr);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        live = std::move(*fresh);
    }
    HistoryWalk& walk = *live->walk;

    std::vector<ObjectId> ids;
    std::vector<CommitHandle> commits;
    std::vector<SharedCommit> lenient;  // the records the walk made (commits[i] is null for them), else null
    const auto expected = static_cast<std::size_t>(std::min<std::uint64_t>(page_size, 100'000));
    ids.reserve(expected);
    commits.reserve(expected);
    lenient.reserve(expected);
    bool collecting = continued || !page_token.has_value();
    std::optional<Step> pending;  // the continued walk's first commit, stepped during the page before
    if (continued) pending = std::move(live->lookahead);
    // A commit that cannot be read breaks the history. The rows before it are a page whose token
    // leads to the break (a walk again from the start reaches it), and the page that would begin
    // there fails: the history is never shown as complete.
    std::optional<BackendError> broken;
    const auto step_walk = [&]() -> Step {
        if (pending) {
            Step step = std::move(*pending);
            pending.reset();
            return step;
        }
        return next_step(walk, broken);
    };
    while (ids.size() < page_size) {
        Step step = step_walk();
        if (step.kind != StepKind::Commit) break;
        if (collecting) {
            ids.push_back(step.id);
            commits.push_back(std::move(step.commit));
            lenient.push_back(std::move(step.lenient));
        } else if (step.id == *page_token) {
            collecting = true;
        }
    }
    if (broken && ids.empty()) {
        if (walks) walks->retire(std::move(live));
        return std::unexpected(std::move(*broken));
    }

    std::optional<ObjectId> next_token;
    bool keep = false;
    if (broken) {
        next_token = ids.back();  // the walk is not kept: the next page walks again and fails at the break
    } else if (!ids.empty()) {
        if (Step extra = step_walk(); extra.kind == StepKind::Commit) {
            next_token = ids.back();
            if (walks) {
                live->last_handed_out = ids.back();
                live->lookahead = std::move(extra);
                keep = true;
            }
        } else if (broken) {
            next_token = ids.back();
        } else {
            log_why_walk_ended(commits.back() ? git_commit_parentcount(commits.back().get()) : lenient.back()->parent_oids.size(),
                               ids.back());
        }
    } else if (continued && page_size == 0) {
        keep = true;  // nothing was stepped: the walk still continues after the token
        live->lookahead = std::move(*pending);
    }

    // The rows come from the commits the walk read; they go before the walk's repository can.
    auto records = load_read_commits(cache, ids, commits, lenient);
    commits.clear();
    lenient.clear();
    if (keep) {
        walks->put(std::move(live));
    } else if (walks) {
        // A walk that has ended (a long one holds an id per commit) is freed off this call's path.
        walks->retire(std::move(live));
    }
    live.reset();

    shared_contracts::CommitHistoryPage page;
    page.hydrated_commits.reserve(records.size());
    for (auto& record : records) {
        page.hydrated_commits.push_back(*record);
        record.reset();
    }
    page.commit_ids = std::move(ids);
    page.next_page_token = next_token;

    read_ops_logger().debug(
        "get_commit_history_page start_oid={} page_size={} token={} found={} next_token={} time={}ms",
        start_oid.short_hex(), page_size, option_debug(page_token), page.commit_ids.size(), option_debug(next_token),
        format_millis(std::chrono::steady_clock::now() - start));
    return page;
}

}  // namespace git_logic::history
