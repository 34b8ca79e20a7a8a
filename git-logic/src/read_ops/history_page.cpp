#include "git_logic/read_ops/history_page.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "git_logic/read_ops/duration_format.hpp"
#include "git_logic/read_ops/git_handles.hpp"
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
struct Step {
    StepKind kind;
    ObjectId id;
};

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

}  // namespace

shared_contracts::Result<shared_contracts::CommitHistoryPage> get_commit_history_page(
    git_repository* repository, CommitCache& cache, const ObjectId& start_oid, std::uint64_t page_size,
    const std::optional<ObjectId>& page_token) {
    const auto start = std::chrono::steady_clock::now();
    git_revwalk* raw_walk = nullptr;
    if (const int rc = git_revwalk_new(&raw_walk, repository); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    RevwalkHandle walk(raw_walk);
    const git_oid start_git = start_oid.to_git_oid();
    if (const int rc = git_revwalk_push(walk.get(), &start_git); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));

    std::vector<ObjectId> ids;
    ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(page_size, 100'000)));
    bool collecting = !page_token.has_value();
    while (ids.size() < page_size) {
        const Step step = next_step(walk.get());
        if (step.kind != StepKind::Id) break;
        if (collecting) {
            ids.push_back(step.id);
        } else if (step.id == *page_token) {
            collecting = true;
        }
    }

    std::optional<ObjectId> next_token;
    if (!ids.empty()) {
        if (next_step(walk.get()).kind == StepKind::Id) {
            next_token = ids.back();
        } else {
            log_why_walk_ended(repository, ids.back());
        }
    }

    auto records = load_commits(repository, cache, ids);
    if (!records) return std::unexpected(std::move(records.error()));

    shared_contracts::CommitHistoryPage page;
    page.hydrated_commits.reserve(records->size());
    for (auto& record : *records) {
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
