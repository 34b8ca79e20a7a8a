/*
 * Looks up, for an optional commit, one local branch that points straight at it and the commit's
 * summary line. The two lookups are independent, so either half of the pair can be absent while
 * the other is filled. Failures of libgit2 are cleared and show up as an absent value, never as an
 * error.
 */
#include "git_logic/refs/local_branch_at_commit.hpp"

#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/text_encoding.hpp"

namespace git_logic::refs {

using repository::CommitHandle;
using repository::ReferenceHandle;
using repository::ReferenceIteratorHandle;
using repository::to_utf8_lossy;
using repository::utf8_or_none;
namespace {

std::optional<std::string> local_branch_name_at(git_repository* repository, const git_oid& target) {
    git_reference_iterator* raw_iter = nullptr;
    if (git_reference_iterator_glob_new(&raw_iter, repository, "refs/heads/*") < 0) {
        git_error_clear();
        return std::nullopt;
    }
    ReferenceIteratorHandle iter(raw_iter);
    while (true) {
        git_reference* raw_ref = nullptr;
        const int rc = git_reference_next(&raw_ref, iter.get());
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) {
            git_error_clear();
            // A failed step is skipped; stop only if the iterator cannot move on at all.
            if (rc != GIT_ENOTFOUND && rc != GIT_EINVALIDSPEC) break;
            continue;
        }
        ReferenceHandle ref(raw_ref);
        const git_oid* direct = git_reference_target(ref.get());
        // A symbolic branch has no direct target, so it is passed over even when it resolves to
        // this commit.
        if (direct == nullptr || git_oid_cmp(direct, &target) != 0) continue;
        // When several branches sit on the commit, the first in iterator order whose name
        // utf8_or_none accepts wins; a rejected name lets the search go on.
        if (auto name = utf8_or_none(git_reference_shorthand(ref.get()))) return name;
    }
    return std::nullopt;
}

}  // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> find_local_branch_at_commit(
    git_repository* repository, const std::optional<shared_contracts::ObjectId>& commit) {
    if (!commit) return {std::nullopt, std::nullopt};
    const git_oid target = commit->to_git_oid();
    auto name = local_branch_name_at(repository, target);

    std::optional<std::string> title;
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup(&raw_commit, repository, &target) == 0) {
        CommitHandle c(raw_commit);
        if (const char* summary = git_commit_summary(c.get())) title = to_utf8_lossy(summary);
    } else {
        git_error_clear();
    }
    return {std::move(name), std::move(title)};
}

}  // namespace git_logic::refs
