#include "git_logic/write_ops/checkout.hpp"

#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/read_ops/lfs_status.hpp"
#include "git_logic/write_ops/checkout_progress.hpp"
#include "git_logic/write_ops/workspace_dirty.hpp"
#include "git_logic/write_ops/write_ops_log.hpp"

namespace git_logic::write_ops {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

namespace {

Result<read_ops::CommitHandle> lookup_commit(git_repository* repository, const ObjectId& id, std::string_view context) {
    git_commit* raw = nullptr;
    const git_oid oid = id.to_git_oid();
    if (const int rc = git_commit_lookup(&raw, repository, &oid); rc < 0)
        return std::unexpected(shared_contracts::with_context(context, shared_contracts::git_error_to_string(rc)));
    return read_ops::CommitHandle(raw);
}

}  // namespace

Result<ObjectId> resolve_head_commit(git_repository* repository) {
    git_reference* raw_head = nullptr;
    if (auto r = shared_contracts::map_git_error_with_context(git_repository_head(&raw_head, repository),
                                                              "Failed to get HEAD reference");
        !r)
        return std::unexpected(r.error());
    read_ops::ReferenceHandle head(raw_head);
    if (const git_oid* target = git_reference_target(head.get())) return ObjectId::from_git_oid(*target);
    git_object* raw_commit = nullptr;
    if (git_reference_peel(&raw_commit, head.get(), GIT_OBJECT_COMMIT) == 0) {
        read_ops::ObjectHandle commit(raw_commit);
        return ObjectId::from_git_oid(*git_object_id(commit.get()));
    }
    git_error_clear();
    return std::unexpected(BackendError::generic("Failed to resolve HEAD to a commit OID"));
}

Result<void> checkout_commit(git_repository* repository, const ObjectId& commit_id, const StatusSender& status_sender,
                             const shared_contracts::OperationMetadata& metadata) {
    auto head_id = resolve_head_commit(repository);
    if (!head_id) return std::unexpected(head_id.error());
    if (*head_id == commit_id) {
        write_ops_logger().info("Commit '{}' is already checked out", commit_id);
        return {};
    }
    auto current = lookup_commit(repository, *head_id, "Failed to find current commit");
    if (!current) return std::unexpected(current.error());
    auto target = lookup_commit(repository, commit_id, "Failed to find target commit");
    if (!target) return std::unexpected(target.error());
    if (git_oid_equal(git_commit_tree_id(current->get()), git_commit_tree_id(target->get()))) {
        write_ops_logger().info("Commit '{}' has the same tree as current commit, skipping checkout", commit_id);
        return {};
    }

    auto lfs = read_ops::detect_lfs_status(repository);
    if (!lfs) return std::unexpected(lfs.error());
    if (*lfs != shared_contracts::LfsStatus::NotUsed)
        return std::unexpected(BackendError::generic(kLfsCheckoutRefusal));
    auto dirty = is_workspace_dirty(repository);
    if (!dirty) return std::unexpected(dirty.error());
    if (*dirty) return std::unexpected(BackendError::generic(kDirtyCheckoutRefusal));

    git_object* raw_object = nullptr;
    const git_oid oid = commit_id.to_git_oid();
    if (const int rc = git_object_lookup(&raw_object, repository, &oid, GIT_OBJECT_COMMIT); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    read_ops::ObjectHandle object(raw_object);

    CheckoutProgressState progress{CheckoutProgressThrottle(CheckoutProgressThrottle::Clock::now()), metadata,
                                   &status_sender};
    git_checkout_options options;
    git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
    // Safe, not 0: a zero strategy is a dry run that writes nothing and still reports success.
    options.checkout_strategy = GIT_CHECKOUT_SAFE;
    options.progress_cb = &checkout_progress_callback;
    options.progress_payload = &progress;
    if (const int rc = git_checkout_tree(repository, object.get(), &options); rc < 0)
        return std::unexpected(shared_contracts::with_context(
            fmt::format("Failed to checkout files for commit '{}'", commit_id), shared_contracts::git_error_to_string(rc)));
    write_ops_logger().info("Successfully checked out commit '{}'", commit_id);
    return {};
}

}  // namespace git_logic::write_ops
