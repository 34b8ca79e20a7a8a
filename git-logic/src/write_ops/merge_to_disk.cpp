#include "git_logic/write_ops/merge_to_disk.hpp"

#include <fmt/format.h>

#include <string>

#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/write_ops/checkout.hpp"
#include "git_logic/write_ops/conflict_sides.hpp"
#include "git_logic/read_ops/object_lookup.hpp"
#include "git_logic/write_ops/write_ops_log.hpp"

namespace git_logic::write_ops {

using shared_contracts::BackendError;
using shared_contracts::CachedCommit;
using shared_contracts::ObjectId;
using shared_contracts::Result;

namespace {

using read_ops::IndexHandle;


using read_ops::lookup_tree;

}  // namespace

Result<void> checkout_merge_to_disk(git_repository* repository, const CachedCommit& ours, const CachedCommit& theirs,
                                    const CachedCommit* ancestor, const StatusSender& status_sender,
                                    const shared_contracts::OperationMetadata& metadata) {
    write_ops_logger().info("Checking out merge to disk: ours='{}', theirs='{}', ancestor='{}'", ours.id.short_hex(),
                            theirs.id.short_hex(), ancestor ? ancestor->id.short_hex() : std::string("empty tree"));

    if (auto r = checkout_commit(repository, ours.id, status_sender, metadata); !r) return r;

    git_reference* raw_head = nullptr;
    if (auto r = shared_contracts::map_git_error_with_context(git_repository_head(&raw_head, repository),
                                                              "Failed to get HEAD reference");
        !r)
        return r;
    read_ops::ReferenceHandle head(raw_head);
    const git_oid* head_target = git_reference_target(head.get());
    std::optional<ObjectId> head_commit;
    if (head_target != nullptr) {
        head_commit = ObjectId::from_git_oid(*head_target);
    } else {
        git_object* peeled = nullptr;
        if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT) == 0) {
            head_commit = ObjectId::from_git_oid(*git_object_id(peeled));
            git_object_free(peeled);
        } else {
            git_error_clear();
        }
    }
    if (head_commit != ours.id) {
        const git_oid ours_oid = ours.id.to_git_oid();
        if (auto r = shared_contracts::map_git_error_with_context(
                git_repository_set_head_detached(repository, &ours_oid),
                fmt::format("Failed to set HEAD to detached state at commit '{}'", ours.id.short_hex()));
            !r)
            return r;
    }

    auto ours_tree = lookup_tree(repository, ours.tree_id);
    if (!ours_tree) return std::unexpected(ours_tree.error());
    auto theirs_tree = lookup_tree(repository, theirs.tree_id);
    if (!theirs_tree) return std::unexpected(theirs_tree.error());
    read_ops::TreeHandle ancestor_tree;
    if (ancestor != nullptr) {
        auto t = lookup_tree(repository, ancestor->tree_id);
        if (!t) return std::unexpected(t.error());
        ancestor_tree = std::move(*t);
    }
    git_merge_options merge_options;
    git_merge_options_init(&merge_options, GIT_MERGE_OPTIONS_VERSION);
    merge_options.flags = GIT_MERGE_FIND_RENAMES;
    git_index* raw_index = nullptr;
    if (auto r = shared_contracts::map_git_error_with_context(
            git_merge_trees(&raw_index, repository, ancestor_tree.get(), ours_tree->get(), theirs_tree->get(),
                            &merge_options),
            "Failed to perform three-way merge in memory");
        !r)
        return r;
    IndexHandle merged(raw_index);

    const std::string ancestor_label = ancestor ? commit_marker_label(*ancestor) : std::string("empty tree");
    const std::string theirs_label = commit_marker_label(theirs);
    git_checkout_options options;
    git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
    options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_ALLOW_CONFLICTS;
    options.ancestor_label = ancestor_label.c_str();
    options.our_label = "HEAD";
    options.their_label = theirs_label.c_str();
    if (auto r = shared_contracts::map_git_error_with_context(
            git_checkout_index(repository, merged.get(), &options),
            "Failed to check out conflicted index to working directory");
        !r)
        return r;
    write_ops_logger().info("Successfully checked out merge result to disk.");
    return {};
}

}  // namespace git_logic::write_ops
