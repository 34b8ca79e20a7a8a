#include "git_logic/write_ops/checkout.hpp"

#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/read_ops/lfs_status.hpp"
#include "git_logic/read_ops/object_lookup.hpp"
#include "git_logic/read_ops/worktree_path.hpp"
#include "git_logic/write_ops/checkout_progress.hpp"
#include "git_logic/write_ops/skip_worktree.hpp"
#include "git_logic/write_ops/tree_changes.hpp"
#include "git_logic/write_ops/workspace_dirty.hpp"
#include "git_logic/write_ops/write_ops_log.hpp"

#include <string_view>
#include <system_error>
#include <unordered_set>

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

// Holds the strings a git_strarray points at.
struct PathList {
    std::vector<char*> pointers;
    explicit PathList(const std::vector<std::string>& paths) {
        pointers.reserve(paths.size());
        for (const std::string& p : paths) pointers.push_back(const_cast<char*>(p.c_str()));
    }
    git_strarray array() { return git_strarray{pointers.data(), pointers.size()}; }
};

// Writes `target`'s files. The index is updated in memory only: the caller writes it under the
// lock it holds. With `paths`, only those exact paths are looked at.
int write_tree_files(git_repository* repository, const git_tree* target, unsigned strategy, const git_tree* baseline,
                     const std::optional<std::vector<std::string>>& paths, CheckoutProgressState* progress) {
    std::optional<PathList> list;
    if (paths) {
        if (paths->empty()) return 0;  // an empty list would mean every path
        list.emplace(*paths);
    }
    git_checkout_options options;
    git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
    options.checkout_strategy = strategy | GIT_CHECKOUT_DONT_WRITE_INDEX;
    options.baseline = const_cast<git_tree*>(baseline);
    if (list) {
        options.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
        options.paths = list->array();
    }
    if (progress != nullptr) {
        options.progress_cb = &checkout_progress_callback;
        options.progress_payload = progress;
    }
    return git_checkout_tree(repository, reinterpret_cast<const git_object*>(target), &options);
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

PendingCheckout::PendingCheckout(PendingCheckout&& other) noexcept
    : repository_(other.repository_), lock_(std::move(other.lock_)), old_tree_(other.old_tree_),
      new_tree_(other.new_tree_), paths_(std::move(other.paths_)), replaced_links_(std::move(other.replaced_links_)) {
    other.lock_.reset();
}

PendingCheckout& PendingCheckout::operator=(PendingCheckout&& other) noexcept {
    if (this == &other) return *this;
    roll_back();
    repository_ = other.repository_;
    if (other.lock_) lock_.emplace(std::move(*other.lock_));
    other.lock_.reset();
    old_tree_ = other.old_tree_;
    new_tree_ = other.new_tree_;
    paths_ = std::move(other.paths_);
    replaced_links_ = std::move(other.replaced_links_);
    return *this;
}

Result<void> PendingCheckout::complete(std::string_view landed) {
    if (!lock_) return {};
    auto installed = lock_->install();
    lock_.reset();
    if (!installed) {
        write_ops_logger().error("{}, but its index could not be written: {}", landed, installed.error().display());
        return std::unexpected(index_not_installed(landed, installed.error()));
    }
    return {};
}

void PendingCheckout::roll_back() {
    if (!lock_) return;
    auto old_tree = read_ops::lookup_tree(repository_, old_tree_);
    auto new_tree = read_ops::lookup_tree(repository_, new_tree_);
    auto root = read_ops::open_worktree_root(repository_);
    if (!old_tree || !new_tree || !root) {
        write_ops_logger().error("Could not put the working tree back at tree {}: a tree is missing", old_tree_);
        lock_.reset();
        return;
    }
    // Only the paths the checkout may have written, and never one beyond a symbolic link: what
    // a link points to is outside the working tree, and a forced write or removal there would
    // follow it.
    std::vector<std::string> candidates;
    if (paths_) {
        candidates = *paths_;
    } else if (auto changes = tree_changes(repository_, old_tree->get(), new_tree->get())) {
        for (TreeChange& change : *changes) candidates.push_back(std::move(change.path));
    }
    std::vector<std::string> paths;
    for (std::string& path : candidates) {
        if (read_ops::lies_beyond_a_link(root->get(), path)) {
            write_ops_logger().warn("Not putting '{}' back: it lies beyond a symbolic link", path);
            continue;
        }
        paths.push_back(std::move(path));
    }
    const std::optional<std::vector<std::string>> all(std::move(paths));
    if (write_tree_files(repository_, old_tree->get(), GIT_CHECKOUT_FORCE, new_tree->get(), all, nullptr) < 0) {
        // libgit2 stops at the first path it cannot write: one path at a time, so that a path
        // that still cannot be written (the very one that failed the checkout, say) does not
        // keep the others from being put back.
        write_ops_logger().warn("Putting the working tree back at tree {} path by path: {}", old_tree_,
                                shared_contracts::git_error_to_string(-1));
        git_error_clear();
        for (const std::string& path : *all) {
            const std::optional<std::vector<std::string>> one(std::in_place, 1, path);
            if (write_tree_files(repository_, old_tree->get(), GIT_CHECKOUT_FORCE, new_tree->get(), one, nullptr) < 0) {
                write_ops_logger().error("Could not put '{}' back: {}", path, shared_contracts::git_error_to_string(-1));
                git_error_clear();
            }
        }
    } else {
        write_ops_logger().info("Put the working tree back at tree {}", old_tree_);
    }
    read_ops::restore_replaced_links(root->get(), replaced_links_);
    replaced_links_.clear();
    lock_.reset();  // the index on disk was never written; the in-memory one is read back
}

namespace {

// As git before it writes beneath them: a symbolic link in place of a leading folder gives way
// to a real folder (never what it points to), and so does a file there that the checkout
// replaces anyway (tracked, and clean by the dirty check) or that is ignored; any other file
// there refuses the checkout. A link standing at a path the checkout adds (an ignored one: the
// dirty check refuses any other) goes too, as git removes it, so that the new file is written in
// its place rather than where it points; a link at a tracked path is the old tree's own, which
// the checkout replaces itself.
Result<void> make_written_folders_real(git_repository* repository, const git_tree* old_tree,
                                       const std::vector<std::string>& written, const std::vector<std::string>& added,
                                       std::vector<read_ops::ReplacedLink>& replaced) {
    auto root = read_ops::open_worktree_root(repository);
    if (!root) return std::unexpected(root.error());
    const read_ops::MayRemoveFile expendable = [&](std::string_view leading) {
        const std::string path(leading);
        if (const auto entry = read_ops::tree_entry_at(old_tree, path.c_str()); entry && entry->is_blob()) return true;
        int ignored = 0;
        if (git_ignore_path_is_ignored(&ignored, repository, path.c_str()) < 0) git_error_clear();
        return ignored == 1;
    };
    if (const int err = read_ops::make_linked_folders_real(root->get(), written, expendable, &replaced); err != 0)
        return std::unexpected(shared_contracts::with_context(
            "Failed to checkout files", std::error_code(err, std::generic_category()).message()));
    if (const int err = read_ops::replace_links_in_the_way(root->get(), added, read_ops::LinkSearch::AtPath, {}, &replaced);
        err != 0)
        return std::unexpected(shared_contracts::with_context(
            "Failed to checkout files", std::error_code(err, std::generic_category()).message()));
    return {};
}

}  // namespace

Result<PendingCheckout> begin_checkout(git_repository* repository, const ObjectId& commit_id,
                                       const StatusSender& status_sender,
                                       const shared_contracts::OperationMetadata& metadata) {
    auto head_id = resolve_head_commit(repository);
    if (!head_id) return std::unexpected(head_id.error());
    if (*head_id == commit_id) {
        write_ops_logger().info("Commit '{}' is already checked out", commit_id);
        return PendingCheckout{};
    }
    auto current = lookup_commit(repository, *head_id, "Failed to find current commit");
    if (!current) return std::unexpected(current.error());
    auto target = lookup_commit(repository, commit_id, "Failed to find target commit");
    if (!target) return std::unexpected(target.error());
    if (git_oid_equal(git_commit_tree_id(current->get()), git_commit_tree_id(target->get()))) {
        write_ops_logger().info("Commit '{}' has the same tree as current commit, skipping checkout", commit_id);
        return PendingCheckout{};
    }

    auto lfs = read_ops::detect_lfs_status(repository);
    if (!lfs) return std::unexpected(lfs.error());
    if (*lfs != shared_contracts::LfsStatus::NotUsed)
        return std::unexpected(BackendError::generic(kLfsCheckoutRefusal));
    // The lock comes before the dirty check, so that what is checked is what gets written over.
    auto lock = IndexLock::acquire(repository);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto dirty = is_workspace_dirty(repository);
    if (!dirty) return std::unexpected(dirty.error());
    if (*dirty) return std::unexpected(BackendError::generic(kDirtyCheckoutRefusal));

    PendingCheckout pending;
    pending.repository_ = repository;
    pending.old_tree_ = ObjectId::from_git_oid(*git_commit_tree_id(current->get()));
    pending.new_tree_ = ObjectId::from_git_oid(*git_commit_tree_id(target->get()));
    auto old_tree = read_ops::lookup_tree(repository, pending.old_tree_);
    if (!old_tree) return std::unexpected(old_tree.error());
    auto new_tree = read_ops::lookup_tree(repository, pending.new_tree_);
    if (!new_tree) return std::unexpected(new_tree.error());
    auto sparse = sparse_checkout_paths(repository, lock->index(), old_tree->get(), new_tree->get());
    if (!sparse) return std::unexpected(sparse.error());
    if (*sparse) pending.paths_ = std::move((*sparse)->written);
    pending.lock_.emplace(std::move(*lock));

    // From here on, a failure puts the files back (the destructor of `pending`).
    // The paths the checkout writes (not the ones it removes), from one tree comparison: a
    // look-up per path would read a large folder's tree object again for each of its files.
    auto changes = tree_changes(repository, old_tree->get(), new_tree->get());
    if (!changes) return std::unexpected(std::move(changes.error()));
    const std::optional<std::unordered_set<std::string_view>> limited =
        pending.paths_ ? std::optional(std::unordered_set<std::string_view>(pending.paths_->begin(), pending.paths_->end()))
                       : std::nullopt;
    std::vector<std::string> written;
    std::vector<std::string> added;
    for (TreeChange& change : *changes) {
        if (change.removed || (limited && !limited->contains(change.path))) continue;
        if (change.added) added.push_back(change.path);
        written.push_back(std::move(change.path));
    }
    if (auto r = make_written_folders_real(repository, old_tree->get(), written, added, pending.replaced_links_); !r)
        return std::unexpected(std::move(r.error()));
    CheckoutProgressState progress{CheckoutProgressThrottle(CheckoutProgressThrottle::Clock::now()), metadata,
                                   &status_sender};
    // Safe, not 0: a zero strategy is a dry run that writes nothing and still reports success.
    if (const int rc = write_tree_files(repository, new_tree->get(), GIT_CHECKOUT_SAFE, old_tree->get(), pending.paths_,
                                        &progress);
        rc < 0)
        return std::unexpected(shared_contracts::with_context(
            fmt::format("Failed to checkout files for commit '{}'", commit_id), shared_contracts::git_error_to_string(rc)));
    if (*sparse) {
        if (auto r = take_skipped_entries(pending.lock_->index(), new_tree->get(), (*sparse)->skipped); !r)
            return std::unexpected(std::move(r.error()));
    }
    if (auto staged = pending.lock_->stage(); !staged) return std::unexpected(std::move(staged.error()));
    write_ops_logger().info("Successfully checked out commit '{}'", commit_id);
    return pending;
}

Result<void> checkout_commit(git_repository* repository, const ObjectId& commit_id, const StatusSender& status_sender,
                             const shared_contracts::OperationMetadata& metadata) {
    auto pending = begin_checkout(repository, commit_id, status_sender, metadata);
    if (!pending) return std::unexpected(std::move(pending.error()));
    return pending->complete(fmt::format("The files of commit '{}' were checked out", commit_id));
}

}  // namespace git_logic::write_ops
