/*
 * Moves, creates and deletes the references behind branches and HEAD, each time only if the
 * reference still holds the commit the caller expects. The updating functions first check that the
 * branch may move and that the new commit can be read, then look the reference up and pass it to
 * move_direct, which compares and writes. update_head_reference also follows a symbolic HEAD to
 * its branch and creates that branch if it has no commit yet. The expected value is compared once
 * on the looked-up reference, for an early answer, and again by libgit2 while it writes, so a move
 * by another program in between is reported and not overwritten. verify_branch_target makes the
 * same kind of check without writing.
 */
#include "git_logic/refs/branch_reference.hpp"

#include <fmt/format.h>

#include <string>

#include "git_logic/refs/branch_move_guard.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/text_encoding.hpp"
#include "git_logic/repository/write_ops_log.hpp"

namespace git_logic::refs {

using repository::write_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

namespace {

std::string describe(const std::optional<ObjectId>& id) { return id ? id->to_hex() : std::string("no commit (unborn)"); }

// Shared by the early comparisons and by the conflicts libgit2 reports during a write, so callers
// see one wording whenever the expected commit was not found, however late that was noticed.
BackendError moved_meanwhile(std::string_view name, const std::optional<ObjectId>& expected,
                             const std::optional<ObjectId>& found) {
    return BackendError::generic(fmt::format(
        "Reference '{}' was moved by another program: expected {}, found {}; it was left unchanged", name,
        describe(expected), describe(found)));
}

// The current target of a direct reference, read fresh by name (nothing when it is missing).
std::optional<ObjectId> current_target(git_repository* repository, const std::string& name) {
    // Serves only to word the error after a conflict; no decision rests on it. The reference may
    // have changed yet again by then, and a failed read is reported as no commit.
    git_oid oid{};
    if (git_reference_name_to_id(&oid, repository, name.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return ObjectId::from_git_oid(oid);
}

// Moves the direct reference `name` from `expected` to `commit_id` atomically.
Result<void> move_direct(git_repository* repository, const std::string& name, const git_reference* ref,
                         const ObjectId& commit_id, const std::optional<ObjectId>& expected,
                         std::string_view failure_context, std::string_view reflog_message) {
    const git_oid* target = git_reference_target(ref);
    const std::optional<ObjectId> found = target ? std::optional(ObjectId::from_git_oid(*target)) : std::nullopt;
    // The early comparison uses the looked-up reference. It settles the common case of a stale
    // caller before anything is locked or written.
    if (found != expected) return std::unexpected(moved_meanwhile(name, expected, found));
    const git_oid new_oid = commit_id.to_git_oid();
    // expected surely has a value here: every caller passes a direct reference, so found has one,
    // and the two were just found equal. A caller passing a symbolic reference with no expected
    // commit would break this.
    const git_oid old_oid = expected->to_git_oid();
    git_reference* raw_updated = nullptr;
    const std::string message(reflog_message);
    // The 1 is the force flag, needed because the reference already exists. old_oid limits it:
    // libgit2 replaces the value only if it still equals old_oid. If the lookup saw commit A and
    // another program then moved the reference to B, this returns GIT_EMODIFIED and B stays.
    const int rc = git_reference_create_matching(&raw_updated, repository, name.c_str(), &new_oid, 1, &old_oid,
                                                 message.c_str());
    if (rc == GIT_EMODIFIED) {
        git_error_clear();
        // The reference is read again because found still holds the old value, which equals
        // expected and would make the message contradict itself.
        return std::unexpected(moved_meanwhile(name, expected, current_target(repository, name)));
    }
    // failure_context is a format string checked only at run time, so each caller must pass a
    // valid one; its {} receives the reference name.
    if (rc < 0)
        return std::unexpected(shared_contracts::with_context(fmt::format(fmt::runtime(failure_context), name),
                                                              shared_contracts::git_error_to_string(rc)));
    git_reference_free(raw_updated);
    return {};
}

}  // namespace

// Lets a caller find out early that a move would be refused, before doing work that depends on it.
// The answer can go stale at once, so the update functions repeat both checks themselves.
Result<void> verify_branch_target(git_repository* repository, std::string_view reference_name,
                                  const ObjectId& expected_target) {
    if (auto allowed = check_branch_may_move(repository, reference_name); !allowed) return allowed;
    const std::string name(reference_name);
    git_oid oid{};
    // git_reference_name_to_id follows symbolic references, so the comparison is with the commit
    // finally reached.
    if (const int rc = git_reference_name_to_id(&oid, repository, name.c_str()); rc < 0)
        return std::unexpected(shared_contracts::with_context(fmt::format("Reference '{}' not found", name),
                                                              shared_contracts::git_error_to_string(rc)));
    const ObjectId found = ObjectId::from_git_oid(oid);
    if (found != expected_target) return std::unexpected(moved_meanwhile(name, expected_target, found));
    return {};
}

namespace {

// Never point a reference at a commit whose objects are not all written.
Result<void> require_complete_commit(git_repository* repository, const ObjectId& commit_id) {
    // Reads the commit and then its root tree, since a commit object can be present while the tree
    // it names is not. Both failures give the same context, followed by libgit2's own error text.
    git_commit* raw_commit = nullptr;
    const git_oid oid = commit_id.to_git_oid();
    if (const int rc = git_commit_lookup(&raw_commit, repository, &oid); rc < 0)
        return std::unexpected(shared_contracts::with_context(
            fmt::format("Target commit '{}' not found for atomic update", commit_id),
            shared_contracts::git_error_to_string(rc)));
    repository::CommitHandle commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (const int rc = git_commit_tree(&raw_tree, commit.get()); rc < 0)
        return std::unexpected(shared_contracts::with_context(
            fmt::format("Target commit '{}' not found for atomic update", commit_id),
            shared_contracts::git_error_to_string(rc)));
    git_tree_free(raw_tree);
    return {};
}

// Returns the reference as stored, without following it. update_head_reference relies on this to
// tell a detached HEAD from one that names a branch. The handle owns the reference.
Result<repository::ReferenceHandle> lookup(git_repository* repository, const std::string& name) {
    git_reference* raw_ref = nullptr;
    if (const int rc = git_reference_lookup(&raw_ref, repository, name.c_str()); rc < 0)
        return std::unexpected(shared_contracts::with_context(fmt::format("Reference '{}' not found", name),
                                                              shared_contracts::git_error_to_string(rc)));
    return repository::ReferenceHandle(raw_ref);
}

}  // namespace

// Moves an existing branch and never creates one: a missing reference fails in lookup, and an
// empty expected_target cannot match a direct reference, which has a commit.
Result<void> update_branch_reference(git_repository* repository, std::string_view reference_name,
                                     const ObjectId& commit_id, const std::optional<ObjectId>& expected_target,
                                     std::string_view reflog_message) {
    const std::string name(reference_name);
    if (auto allowed = check_branch_may_move(repository, name); !allowed) return allowed;
    if (auto complete = require_complete_commit(repository, commit_id); !complete) return complete;
    auto ref = lookup(repository, name);
    if (!ref) return std::unexpected(std::move(ref.error()));
    // A symbolic reference has no commit of its own to compare, and a forced write would replace
    // its link to another reference with a fixed commit.
    if (git_reference_type(ref->get()) != GIT_REFERENCE_DIRECT)
        return std::unexpected(BackendError::generic(
            fmt::format("Cannot move '{}': it is a symbolic reference, not a branch", name)));
    if (auto r = move_direct(repository, name, ref->get(), commit_id, expected_target,
                             "Failed to update direct reference '{}'", reflog_message);
        !r)
        return r;
    write_ops_logger().info("Updated direct reference '{}' to point to commit {}", name, commit_id);
    return {};
}

// Handles three states of HEAD: detached, where HEAD itself is rewritten; on a branch with
// commits, where the branch moves and HEAD keeps naming it; and on an unborn branch, which is
// created. For the last, expected_target must be empty.
Result<void> update_head_reference(git_repository* repository, const ObjectId& commit_id,
                                   const std::optional<ObjectId>& expected_target, std::string_view reflog_message) {
    const std::string name = "HEAD";
    if (auto complete = require_complete_commit(repository, commit_id); !complete) return complete;
    auto ref = lookup(repository, name);
    if (!ref) return std::unexpected(std::move(ref.error()));

    // A detached HEAD holds a commit directly. The branch guard is not asked here, because no
    // branch moves and it accepts only names under refs/heads/.
    if (git_reference_type(ref->get()) == GIT_REFERENCE_DIRECT) {
        if (auto r = move_direct(repository, name, ref->get(), commit_id, expected_target,
                                 "Failed to update direct reference '{}'", reflog_message);
            !r)
            return r;
        write_ops_logger().info("Updated direct reference '{}' to point to commit {}", name, commit_id);
        return {};
    }

    const char* symbolic_target = git_reference_symbolic_target(ref->get());
    const std::string branch = symbolic_target ? symbolic_target : "";
    // Asked with the name stored in HEAD and before resolving it, so the guard covers an unborn
    // branch too. A HEAD that points outside refs/heads/ is refused here.
    if (auto allowed = check_branch_may_move(repository, branch); !allowed) return allowed;
    git_reference* raw_resolved = nullptr;
    const int resolve_rc = git_reference_resolve(&raw_resolved, ref->get());
    if (resolve_rc == 0) {
        repository::ReferenceHandle resolved(raw_resolved);
        const char* resolved_name_raw = git_reference_name(resolved.get());
        // This form is only for the log. The write below uses the raw name, because a replaced or
        // altered name would address a different reference.
        const std::string resolved_name =
            repository::utf8_or_none(resolved_name_raw).value_or(std::string("<unnamed>"));
        // Written under the resolved name and not under HEAD, as a forced write to HEAD would
        // detach it from its branch.
        if (auto r = move_direct(repository, resolved_name_raw, resolved.get(), commit_id, expected_target,
                                 "Failed to update resolved reference '{}'", reflog_message);
            !r)
            return r;
        write_ops_logger().info("Updated symbolic reference '{}' (resolved to '{}') to point to commit {}", name,
                                resolved_name, commit_id);
        return {};
    }
    // Only GIT_ENOTFOUND means that the branch does not exist yet. Any other failure, such as an
    // unreadable reference, must not lead to creating one.
    if (resolve_rc != GIT_ENOTFOUND)
        return std::unexpected(shared_contracts::with_context(
            fmt::format("Failed to resolve symbolic reference '{}'", name), shared_contracts::git_error_to_string(resolve_rc)));
    git_error_clear();

    // HEAD names a branch that has no commit yet.
    write_ops_logger().info("Unborn branch detected: symbolic reference '{}' points to non-existent '{}', creating it",
                            name, branch);
    // A caller that expected a commit saw a branch that has since disappeared. Creating it again
    // would undo another program's deletion, so this is reported as a conflict.
    if (expected_target) return std::unexpected(moved_meanwhile(branch, expected_target, std::nullopt));
    const git_oid new_oid = commit_id.to_git_oid();
    git_reference* raw_created = nullptr;
    // Here the force flag is 0, so creation fails with GIT_EEXISTS if another program made the
    // branch after the resolve above. The reflog gets the fixed message for unborn branches, not
    // the caller's reflog_message.
    const int rc = git_reference_create(&raw_created, repository, branch.c_str(), &new_oid, 0, kUnbornReflogMessage);
    if (rc == GIT_EEXISTS) {
        git_error_clear();
        // expected_target is empty at this point, so the message reads "expected no commit
        // (unborn), found" and then the commit the other program wrote.
        return std::unexpected(moved_meanwhile(branch, expected_target, current_target(repository, branch)));
    }
    if (rc < 0)
        return std::unexpected(shared_contracts::with_context(
            fmt::format("Failed to create reference '{}' for unborn branch", branch), shared_contracts::git_error_to_string(rc)));
    git_reference_free(raw_created);
    write_ops_logger().info("Created new branch '{}' at commit {} (was unborn)", branch, commit_id);
    return {};
}

// Removes only the reference; the branch.<name>.* configuration entries stay. A branch that is
// already missing is an error, not a success.
Result<void> delete_branch_reference(git_repository* repository, std::string_view reference_name,
                                     const ObjectId& expected_target) {
    if (auto allowed = check_branch_may_move(repository, reference_name); !allowed) return allowed;
    const std::string name(reference_name);
    git_reference* raw_ref = nullptr;
    if (const int rc = git_reference_lookup(&raw_ref, repository, name.c_str()); rc < 0)
        return std::unexpected(
            shared_contracts::with_context("Branch reference not found", shared_contracts::git_error_to_string(rc)));
    repository::ReferenceHandle ref(raw_ref);
    const git_oid* target = git_reference_target(ref.get());
    const std::optional<ObjectId> found = target ? std::optional(ObjectId::from_git_oid(*target)) : std::nullopt;
    // An absent found never equals expected_target, so a symbolic reference is refused here and
    // not deleted.
    if (found != expected_target) return std::unexpected(moved_meanwhile(name, expected_target, found));
    // The deletion itself compares the stored value with the one looked up, under the lock.
    const int rc = git_reference_delete(ref.get());
    if (rc == GIT_EMODIFIED) {
        git_error_clear();
        return std::unexpected(moved_meanwhile(name, expected_target, current_target(repository, name)));
    }
    if (rc < 0)
        return std::unexpected(
            shared_contracts::with_context("Failed to delete branch reference", shared_contracts::git_error_to_string(rc)));
    write_ops_logger().info("Deleted reference '{}' at commit {}", name, expected_target);
    return {};
}

}  // namespace git_logic::refs
