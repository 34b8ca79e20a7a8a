/*
 * Builds one page of commit history by stepping a libgit2 revwalk from a start commit and turning
 * the collected ids into records through load_commits. The page token is the last id of the page
 * before. With a walk cache, the walk that gave out the token is taken and continued; otherwise a
 * new walk skips forward until it meets the token. After a page with commits one more step shows
 * whether another page follows, and since a revwalk can't step back, that extra id is stored with
 * the walk as its lookahead.
 */
#include "git_logic/read_ops/history_page.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "git_logic/read_ops/duration_format.hpp"
#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/read_ops/history_walk_cache.hpp"
#include "git_logic/read_ops/load_commits.hpp"
#include "git_logic/read_ops/read_ops_log.hpp"

namespace git_logic::read_ops {
namespace {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;

std::string option_debug(const std::optional<ObjectId>& id) {
    return id ? "Some(" + id->short_hex() + ")" : std::string("None");
}

enum class StepKind { Id, End, Error };
// `id` has meaning only when `kind` is Id; the other two kinds carry a default one.
struct Step {
    StepKind kind;
    ObjectId id;
};

// Both End and Error stop the page, and neither reaches the caller as a failure. The difference is
// that an error is logged, while running out of commits is normal.
Step next_step(git_revwalk* walk) {
    git_oid oid;
    const int rc = git_revwalk_next(&oid, walk);
    if (rc == 0) return {StepKind::Id, ObjectId::from_git_oid(oid)};
    if (rc == GIT_ITEROVER) {
        git_error_clear();
        return {StepKind::End, {}};
    }
    read_ops_logger().warn("Error walking commit history: {}", shared_contracts::git_error_to_string(rc));
    return {StepKind::Error, {}};
}

// Serves the log only, which is why a failed lookup is dropped quietly. A last commit without
// parents is the expected end; one with parents may mean that the walk broke off early.
void log_why_walk_ended(git_repository* repository, const ObjectId& last) {
    const git_oid oid = last.to_git_oid();
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repository, &oid) < 0) {
        git_error_clear();
        return;
    }
    CommitHandle commit(raw);
    if (git_commit_parentcount(commit.get()) == 0)
        read_ops_logger().debug("Reached root commit {}, no more pages", last.short_hex());
    else
        read_ops_logger().warn("Revwalk ended but commit {} has parents, setting no next page", last.short_hex());
}

// A walk from `start` on a repository of its own over the caller's object database, so that it
// can outlive the call and the caller's handle.
shared_contracts::Result<std::unique_ptr<LiveHistoryWalk>> new_live_walk(git_repository* repository,
                                                                         const ObjectId& start) {
    git_odb* raw_odb = nullptr;
    if (const int rc = git_repository_odb(&raw_odb, repository); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    // The wrapped repository takes its own reference to the object database, so this handle may be
    // released when the function returns.
    const OdbHandle odb(raw_odb);
    git_repository* raw_repository = nullptr;
    if (const int rc = git_repository_wrap_odb(&raw_repository, odb.get()); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    auto live = std::make_unique<LiveHistoryWalk>();
    // The walk below is created on this repository and not on the caller's, so the repository has
    // to be in place first and is kept in the same object.
    live->repository.reset(raw_repository);
    live->start = start;
    git_revwalk* raw_walk = nullptr;
    if (const int rc = git_revwalk_new(&raw_walk, live->repository.get()); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    live->walk.reset(raw_walk);
    const git_oid start_git = start.to_git_oid();
    if (const int rc = git_revwalk_push(live->walk.get(), &start_git); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    return live;
}

}  // namespace

// Without a walk cache a request with a token walks again from the start commit, so later pages
// cost more steps.
shared_contracts::Result<shared_contracts::CommitHistoryPage> get_commit_history_page(
    git_repository* repository, CommitCache& cache, const ObjectId& start_oid, std::uint64_t page_size,
    const std::optional<ObjectId>& page_token) {
    return get_commit_history_page(repository, cache, nullptr, start_oid, page_size, page_token);
}

// A token that the walk never meets yields an empty page without a next token, after stepping
// through the whole history from the start commit.
shared_contracts::Result<shared_contracts::CommitHistoryPage> get_commit_history_page(
    git_repository* repository, CommitCache& cache, HistoryWalkCache* walks, const ObjectId& start_oid,
    std::uint64_t page_size, const std::optional<ObjectId>& page_token) {
    const auto start = std::chrono::steady_clock::now();
    // A walk that handed out the token last goes on where it stopped; its next id is already known.
    std::unique_ptr<LiveHistoryWalk> live;
    if (walks && page_token) live = walks->take(start_oid, *page_token);
    const bool continued = live != nullptr;
    if (!live) {
        if (walks) {
            auto fresh = new_live_walk(repository, start_oid);
            if (!fresh) return std::unexpected(std::move(fresh.error()));
            live = std::move(*fresh);
        } else {
            // This walk ends with the call, so it can run directly on the caller's repository and
            // live->repository stays unset.
            live = std::make_unique<LiveHistoryWalk>();
            git_revwalk* raw_walk = nullptr;
            if (const int rc = git_revwalk_new(&raw_walk, repository); rc < 0)
                return std::unexpected(BackendError::from_git_error(rc));
            live->walk.reset(raw_walk);
            const git_oid start_git = start_oid.to_git_oid();
            if (const int rc = git_revwalk_push(live->walk.get(), &start_git); rc < 0)
                return std::unexpected(BackendError::from_git_error(rc));
        }
    }
    git_revwalk* walk = live->walk.get();

    std::vector<ObjectId> ids;
    // The cap keeps a huge page_size from reserving memory up front; the vector still grows past
    // 100,000 if the history does.
    ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(page_size, 100'000)));
    // A continued walk already stands behind the token, and without a token there is nothing to
    // skip. Only a new walk with a token starts by discarding ids.
    bool collecting = continued || !page_token.has_value();
    std::optional<ObjectId> pending;  // the continued walk's first id, stepped during the page before
    // With history A, B, C, D and pages of two, the first page returns A and B, steps to C, stores
    // it and hands out B as token. The second page starts with the stored C, then steps to D.
    // Without this, C would be lost.
    if (continued) pending = live->lookahead;
    const auto step_walk = [&]() -> Step {
        if (pending) {
            const Step step{StepKind::Id, *pending};
            pending.reset();
            return step;
        }
        return next_step(walk);
    };
    while (ids.size() < page_size) {
        const Step step = step_walk();
        // An error in the middle also lands here, and the ids gathered so far are still returned.
        if (step.kind != StepKind::Id) break;
        if (collecting) {
            ids.push_back(step.id);
        } else if (step.id == *page_token) {
            collecting = true;
        }
    }

    std::optional<ObjectId> next_token;
    if (!ids.empty()) {
        // This step decides whether a token is given at all, so a history that ends exactly at the
        // page boundary doesn't promise an empty page.
        if (const Step extra = step_walk(); extra.kind == StepKind::Id) {
            next_token = ids.back();
            if (walks) {
                live->last_handed_out = ids.back();
                live->lookahead = extra.id;
                walks->put(std::move(live));
            }
        } else {
            log_why_walk_ended(repository, ids.back());
        }
    } else if (continued && page_size == 0) {
        walks->put(std::move(live));  // nothing was stepped: the walk still continues after the token
    }
    // A walk that has ended (a long one holds a node per commit) is freed off this call's path.
    if (live && walks) walks->retire(std::move(live));
    live.reset();

    // load_commits leaves out commits it can't find, so hydrated_commits can be shorter than
    // commit_ids and the two must not be paired by index.
    auto records = load_commits(repository, cache, ids);
    if (!records) return std::unexpected(std::move(records.error()));

    shared_contracts::CommitHistoryPage page;
    page.hydrated_commits.reserve(records->size());
    for (auto& record : *records) {
        // The record is const and may be shared with the cache, so it is copied; its reference is
        // then dropped at once.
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

}  // namespace git_logic::read_ops
