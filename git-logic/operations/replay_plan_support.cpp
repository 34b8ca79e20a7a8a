/*
 * Gives replay planners two checks: what HEAD names and the commit it reaches, and whether a named
 * target is a local branch that may be rewritten. Both pass errors back to the caller and change
 * nothing in the repository themselves.
 */
#include "git_logic/operations/replay_plan_support.hpp"

#include <fmt/format.h>

#include "git_logic/refs/branch_move_guard.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/text_encoding.hpp"

namespace git_logic::operations {

namespace sc = shared_contracts;

sc::Result<HeadAtPlan> read_head_at_plan(git_repository* repository) {
    git_reference* raw = nullptr;
    if (auto r = sc::map_git_error_with_context(git_repository_head(&raw, repository), "Failed to get repository HEAD");
        !r)
        return std::unexpected(std::move(r.error()));
    repository::ReferenceHandle head(raw);
    HeadAtPlan result;
    // A reference name that is not valid UTF-8 is reported as plain "HEAD" instead of failing the
    // plan.
    result.ref_name = repository::utf8_or_none(git_reference_name(head.get())).value_or("HEAD");
    git_object* peeled = nullptr;
    if (auto r = sc::map_git_error_with_context(git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT),
                                                "Failed to get repository HEAD");
        !r)
        return std::unexpected(std::move(r.error()));
    // The id must be read before the peeled object that owns it is freed.
    result.commit = sc::ObjectId::from_git_oid(*git_object_id(peeled));
    git_object_free(peeled);
    return result;
}

sc::Result<void> require_local_branch_target(git_repository* repository, std::string_view target_branch_ref) {
    // The size test turns away a bare "refs/heads/", which has the prefix but names no branch.
    if (sc::is_local_branch_ref(target_branch_ref) && target_branch_ref.size() > std::string_view("refs/heads/").size())
        return refs::check_branch_may_move(repository, target_branch_ref);
    return std::unexpected(sc::BackendError::generic(
        fmt::format("Cannot rewrite '{}': only local branches (refs/heads/...) can be rewritten", target_branch_ref)));
}

}  // namespace git_logic::operations
