#include "git_logic/worktree/tree_writes.hpp"

#include <optional>

#include <fmt/format.h>

#include "git_logic/write_ops/literal_pathspec.hpp"
#include "git_logic/write_ops/write_ops_log.hpp"

namespace git_logic::worktree {

using shared_contracts::BackendError;
using shared_contracts::Result;

int plan_safe_checkout(git_repository* repository, const git_tree* target, const git_tree* baseline,
                       const std::optional<std::vector<std::string>>& paths) {
    if (paths && paths->empty()) return 0;  // an empty list would mean every path
    std::optional<write_ops::LiteralPathSpec> list;
    git_checkout_options options;
    git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
    options.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_DRY_RUN | GIT_CHECKOUT_DONT_WRITE_INDEX;
    options.baseline = const_cast<git_tree*>(baseline);
    if (paths) {
        list.emplace(*paths);
        options.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
        options.paths = list->array;
    }
    return git_checkout_tree(repository, reinterpret_cast<const git_object*>(target), &options);
}

Result<void> write_tree_side(WorktreeWriter& writer, std::span<const write_ops::TreeChange> changes, TreeSide side,
                             git_index* index, write_ops::CheckoutProgressState* progress, bool keep_going,
                             std::vector<std::string>* failed_paths) {
    const auto mode_of = [side](const write_ops::TreeChange& c) { return side == TreeSide::New ? c.new_mode : c.old_mode; };
    const auto id_of = [side](const write_ops::TreeChange& c) -> const git_oid& { return side == TreeSide::New ? c.new_id : c.old_id; };
    std::optional<BackendError> first_failure;
    const auto failed = [&](BackendError error, const std::string& path) {
        write_ops::write_ops_logger().error("{}", error.display());
        if (!first_failure) first_failure = std::move(error);
        if (failed_paths != nullptr && !path.empty()) failed_paths->push_back(path);
        return keep_going;
    };
    // Every path here is in the index before the write or after it: a folder holding a repository
    // of its own is an ordinary one for them, as for git (and a put-back is never refused what
    // the write itself was allowed).
    writer.set_paths_tracked(true);
    struct Untracked {
        WorktreeWriter& writer;
        ~Untracked() { writer.set_paths_tracked(false); }
    } untracked{writer};
    const std::size_t total = changes.size();
    std::size_t completed = 0;
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        if (mode_of(*it) != 0) continue;
        if (auto removed = writer.remove_file(it->path); !removed) {
            if (!failed(std::move(removed.error()), it->path)) return std::unexpected(std::move(*first_failure));
            continue;
        }
        if (index != nullptr && git_index_remove(index, it->path.c_str(), 0) < 0) git_error_clear();
        if (progress != nullptr) checkout_progress_callback(it->path.c_str(), ++completed, total, progress);
    }
    for (const write_ops::TreeChange& change : changes) {
        const std::uint32_t mode = mode_of(change);
        if (mode == 0) continue;
        auto written = writer.write_object(change.path, id_of(change), mode);
        if (!written) {
            if (!failed(std::move(written.error()), change.path)) return std::unexpected(std::move(*first_failure));
            continue;
        }
        if (index != nullptr) {
            const git_index_entry entry = written_index_entry(change.path.c_str(), id_of(change), mode, *written);
            if (const int rc = git_index_add(index, &entry); rc < 0) {
                if (!failed(shared_contracts::git_error_with_context(rc, "Failed to update the index"), {}))
                    return std::unexpected(std::move(*first_failure));
            }
        }
        if (progress != nullptr) checkout_progress_callback(change.path.c_str(), ++completed, total, progress);
    }
    // Before the index is written: each folder written in still stands at its path.
    if (auto folders = writer.verify_folders(); !folders) failed(std::move(folders.error()), {});
    if (first_failure) return std::unexpected(std::move(*first_failure));
    return {};
}

BackendError told_after_put_back(const BackendError& cause, bool any_written, std::span<const std::string> missed) {
    if (!any_written && missed.empty()) return cause;
    if (missed.empty()) return BackendError::generic(fmt::format("{}. The files written were put back", cause.display()));
    std::string names;
    for (const std::string& path : missed) names += fmt::format("{}'{}'", names.empty() ? "" : ", ", path);
    return BackendError::generic(fmt::format(
        "{}. The files written were put back, except {}: `git reset --hard` restores them", cause.display(), names));
}

}  // namespace git_logic::worktree
