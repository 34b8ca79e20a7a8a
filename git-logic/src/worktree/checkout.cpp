#include "git_logic/worktree/checkout.hpp"

#include "git_logic/filters/lfs_status.hpp"
#include "git_logic/rules/ignore_rules.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/worktree/cached_trees.hpp"
#include "git_logic/worktree/checkout_progress.hpp"
#include "git_logic/worktree/folder_replaced_by_file.hpp"
#include "git_logic/worktree/landed_index_entries.hpp"
#include "git_logic/worktree/index_refresh.hpp"
#include "git_logic/worktree/skip_worktree.hpp"
#include "git_logic/worktree/tree_changes.hpp"
#include "git_logic/worktree/writer/tree_entry_names.hpp"
#include "git_logic/worktree/tree_writes.hpp"
#include "git_logic/worktree/workspace_dirty.hpp"
#include "git_logic/worktree/path_obstacles.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace git_logic::worktree {

using repository::StatusSender;
using repository::write_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

namespace {

Result<repository::CommitHandle> lookup_commit(git_repository* repository, const ObjectId& id, std::string_view context) {
    git_commit* raw = nullptr;
    const git_oid oid = id.to_git_oid();
    if (const int rc = git_commit_lookup(&raw, repository, &oid); rc < 0)
        return std::unexpected(shared_contracts::with_context(context, shared_contracts::git_error_to_string(rc)));
    return repository::CommitHandle(raw);
}

}  // namespace

Result<ObjectId> resolve_head_commit(git_repository* repository) {
    git_reference* raw_head = nullptr;
    if (auto r = shared_contracts::map_git_error_with_context(git_repository_head(&raw_head, repository),
                                                              "Failed to get HEAD reference");
        !r)
        return std::unexpected(r.error());
    repository::ReferenceHandle head(raw_head);
    if (const git_oid* target = git_reference_target(head.get())) return ObjectId::from_git_oid(*target);
    git_object* raw_commit = nullptr;
    if (git_reference_peel(&raw_commit, head.get(), GIT_OBJECT_COMMIT) == 0) {
        repository::ObjectHandle commit(raw_commit);
        return ObjectId::from_git_oid(*git_object_id(commit.get()));
    }
    git_error_clear();
    return std::unexpected(BackendError::generic("Failed to resolve HEAD to a commit OID"));
}

PendingCheckout::PendingCheckout(PendingCheckout&& other) noexcept
    : repository_(other.repository_), lock_(std::move(other.lock_)), old_tree_(other.old_tree_),
      new_tree_(other.new_tree_), writer_(std::move(other.writer_)) {
    other.lock_.reset();
    other.writer_.reset();
}

PendingCheckout& PendingCheckout::operator=(PendingCheckout&& other) noexcept {
    if (this == &other) return *this;
    roll_back();
    repository_ = other.repository_;
    if (other.lock_) lock_.emplace(std::move(*other.lock_));
    other.lock_.reset();
    old_tree_ = other.old_tree_;
    new_tree_ = other.new_tree_;
    writer_ = std::move(other.writer_);
    other.writer_.reset();
    return *this;
}

Result<void> PendingCheckout::complete(std::string_view landed) {
    if (!lock_) return {};
    auto installed = lock_->install();
    lock_.reset();
    writer_.reset();  // the files stand
    if (!installed) {
        write_ops_logger().error("{}, but its index could not be written: {}", landed, installed.error().display());
        return std::unexpected(index_not_installed(landed, installed.error()));
    }
    return {};
}

std::vector<std::string> PendingCheckout::roll_back(std::string* left_aside) {
    if (!lock_) return {};
    std::vector<std::string> missed;
    if (writer_) {
        // Every step is tried: one that still cannot be undone (the very write that failed the
        // checkout, say) does not keep the others from being put back.
        missed = writer_->undo();
        if (left_aside != nullptr) *left_aside = writer_->left_aside_note();
        writer_.reset();
        if (missed.empty()) write_ops_logger().info("Put the working tree back at tree {}", old_tree_);
        else write_ops_logger().error("Could not put the whole working tree back at tree {}", old_tree_);
    }
    lock_.reset();  // the index on disk was never written; the in-memory one is read back
    return missed;
}

BackendError PendingCheckout::put_back_after(const BackendError& cause) {
    if (!lock_) return cause;
    const bool any_written = writer_ && writer_->has_undo();
    std::string left_aside;
    const std::vector<std::string> missed = roll_back(&left_aside);
    if (is_write_cancelled(cause) && missed.empty() && left_aside.empty()) return cause;
    return worktree::told_after_put_back(cause, any_written, missed, worktree::kResetHardMend, left_aside);
}

namespace {

// What may go where the checkout needs a folder: a file it replaces anyway (tracked, and clean by
// the dirty check) or an ignored one; any other file there refuses the checkout.
worktree::MayRemoveFile expendable_in(git_repository* repository, const git_tree* old_tree) {
    // git's ignore rules, read when first asked (the writer may ask from several threads).
    struct Ignored {
        std::mutex mutex;
        std::optional<rules::IgnoreLookup> lookup;
    };
    auto ignored = std::make_shared<Ignored>();
    return [repository, old_tree, ignored](std::string_view leading) {
        const std::string path(leading);
        if (const auto entry = repository::tree_entry_at(old_tree, path.c_str()); entry && entry->is_blob()) return true;
        const std::lock_guard lock(ignored->mutex);
        if (!ignored->lookup) ignored->lookup.emplace(rules::IgnoreLookup::load(repository));
        return ignored->lookup->excluded(path, false);
    };
}

// As git before it writes beneath them, and before the plan looks at them: a symbolic link in
// place of a leading folder gives way to a real folder (never what it points to), and so does an
// expendable file there. Each folder is looked at once, however many of the paths lie in it. (A
// link standing at a path the checkout writes is replaced by the writer's rename.)
Result<void> make_written_folders_real(worktree::WorktreeWriter& writer, int root, std::span<const TreeChange> plan) {
    std::unordered_set<std::string_view> real_folders;
    for (const TreeChange& change : plan) {
        if (change.removed) continue;
        const std::string& path = change.path;
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string_view folder(path.data(), slash);
        if (!real_folders.insert(folder).second) continue;
        if (!worktree::what_stands_in_the_way(root, path).beyond_link_or_file()) continue;
        if (auto made = writer.make_folders(path); !made)
            return std::unexpected(shared_contracts::with_context("Failed to checkout files", made.error().display()));
    }
    return {};
}

}  // namespace

Result<void> PendingCheckout::write_files(const git_tree* old_tree, const git_tree* new_tree,
                                          const filters::CheckoutMetadata& told,
                                          const std::optional<std::vector<std::string>>& limited_paths,
                                          CheckoutProgressState progress, std::string_view failure,
                                          WriteCancellation cancel, Result<std::vector<TreeChange>>* compared) {
    // The paths the checkout writes and removes, from one tree comparison: a look-up per path
    // would read a large folder's tree object again for each of its files. Nothing is written
    // when any of them is a path git refuses.
    Result<std::vector<TreeChange>> changes =
        compared != nullptr ? std::move(*compared) : checked_tree_changes(repository_, old_tree, new_tree);
    if (!changes) return std::unexpected(std::move(changes.error()));
    // The plan is the comparison itself, narrowed in place to a sparse checkout's paths: a tree
    // of a million entries is held once.
    std::vector<TreeChange>& plan = *changes;
    if (limited_paths) {
        const std::unordered_set<std::string_view> limited(limited_paths->begin(), limited_paths->end());
        std::erase_if(plan, [&](const TreeChange& change) { return !limited.contains(change.path); });
    }
    auto root = worktree::open_worktree_root(repository_);
    if (!root) return std::unexpected(std::move(root.error()));
    auto opened = worktree::WorktreeWriter::open(repository_, expendable_in(repository_, old_tree));
    if (!opened) return std::unexpected(std::move(opened.error()));
    // What it does is recorded from its first change on; a put-back is its undo, from the old tree.
    worktree::WorktreeWriter& writer = writer_.emplace(std::move(*opened));
    writer.record_undo(old_tree);
    // Only a new working tree has no old tree: its files are made at their names.
    if (old_tree == nullptr) writer.expect_empty_worktree();
    if (look_ahead_) writer.take_look_ahead(std::move(look_ahead_));
    writer.take_attributes_from(new_tree);
    writer.describe_checkout(told);
    const auto failed = [&](const BackendError& cause) {
        return std::unexpected(put_back_after(shared_contracts::with_context(failure, cause.display())));
    };
    if (auto made_real = make_written_folders_real(writer, root->get(), plan); !made_real)
        return std::unexpected(put_back_after(made_real.error()));
    // After the dirty check under the lock, only the paths a sparse checkout skips are not known
    // to hold HEAD's files (or ignored ones, which git writes over too).
    if (const int rc = limited_paths ? worktree::plan_safe_checkout(repository_, new_tree, old_tree, limited_paths) : 0;
        rc < 0)
        return std::unexpected(put_back_after(
            shared_contracts::with_context(failure, shared_contracts::git_error_to_string(rc))));
    if (auto kept = worktree::check_folders_replaced_by_files(repository_, lock_->index(), plan); !kept)
        return failed(kept.error());
    // A new working tree's index is its tree, read in one go (the objects are the tree's own, not
    // looked up again one by one); each entry gets its file's stat data as the file lands.
    if (old_tree == nullptr && !limited_paths) {
        if (auto read = worktree::read_tree_into_empty_index(lock_->index(), new_tree); !read) return failed(read.error());
    }
    if (auto done = worktree::write_tree_side(writer, plan, worktree::TreeSide::New, lock_->index(), &progress,
                                              old_tree != nullptr, cancel, worktree::PathsChecked::ByCaller);
        !done) {
        // A cancellation is told as one; any other failure names what was being checked out.
        if (is_write_cancelled(done.error())) return std::unexpected(put_back_after(done.error()));
        return failed(done.error());
    }
    return {};
}

Result<PendingCheckout> begin_checkout(git_repository* repository, const ObjectId& commit_id,
                                       const filters::CheckoutMetadata& told, const StatusSender& status_sender,
                                       const shared_contracts::OperationMetadata& metadata,
                                       std::string_view dirty_refusal, WriteCancellation cancel) {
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

    auto lfs = filters::detect_lfs_status(repository);
    if (!lfs) return std::unexpected(lfs.error());
    if (*lfs != shared_contracts::LfsStatus::NotUsed)
        return std::unexpected(BackendError::generic(kLfsCheckoutRefusal));
    // The lock comes before the dirty check, so that what is checked is what gets written over.
    auto lock = IndexLock::acquire(repository);
    if (!lock) return std::unexpected(std::move(lock.error()));
    PendingCheckout pending;
    pending.repository_ = repository;
    pending.old_tree_ = ObjectId::from_git_oid(*git_commit_tree_id(current->get()));
    pending.new_tree_ = ObjectId::from_git_oid(*git_commit_tree_id(target->get()));
    auto old_tree = repository::lookup_tree(repository, pending.old_tree_);
    if (!old_tree) return std::unexpected(old_tree.error());
    auto new_tree = repository::lookup_tree(repository, pending.new_tree_);
    if (!new_tree) return std::unexpected(new_tree.error());
    // The two trees are compared while the working tree is scanned (the comparison depends on
    // nothing the scan looks at: trees never change).
    Result<std::vector<TreeChange>> compared = std::vector<TreeChange>{};
    auto dirty = is_workspace_dirty(repository, [&] {
        compared = checked_tree_changes(repository, old_tree->get(), new_tree->get(),
                                        git_index_entrycount(lock->index()));
    });
    if (!dirty) return std::unexpected(dirty.error());
    if (*dirty) return std::unexpected(BackendError::generic(std::string(dirty_refusal)));
    auto sparse = sparse_checkout_paths(repository, lock->index(), old_tree->get(), new_tree->get());
    if (!sparse) return std::unexpected(sparse.error());
    std::optional<std::vector<std::string>> limited_paths;
    if (*sparse) limited_paths = std::move((*sparse)->written);
    pending.lock_.emplace(std::move(*lock));

    // From here on, a failure puts the files back (the destructor of `pending`).
    const CheckoutProgressState progress{CheckoutProgressThrottle(CheckoutProgressThrottle::Clock::now()), metadata,
                                         &status_sender};
    if (auto written = pending.write_files(old_tree->get(), new_tree->get(), told, limited_paths, progress,
                                           fmt::format("Failed to checkout files for commit '{}'", commit_id), cancel,
                                           &compared);
        !written)
        return std::unexpected(std::move(written.error()));
    if (*sparse) {
        if (auto r = take_skipped_entries(pending.lock_->index(), new_tree->get(), (*sparse)->skipped); !r)
            return std::unexpected(pending.put_back_after(r.error()));
    }
    // As git's switch refreshes the index: a file only copied or touched that the switch left as
    // it was gets its new stat data (one the switch wrote has it already), so that the next look
    // need not read it again.
    if (const std::size_t refreshed = refresh_index_stat_data(repository, pending.lock_->index()); refreshed > 0)
        write_ops_logger().info("Stat data of {} files left as they were refreshed", refreshed);
    // As git's switch leaves it: the index holds the new tree, and says so in its cached trees
    // (checked entry by entry against it; an index that holds anything else gets none).
    const auto cached_trees = cached_trees_of(repository, pending.lock_->index(), new_tree->get());
    if (auto staged = pending.lock_->stage(cached_trees.value_or(std::string())); !staged)
        return std::unexpected(pending.put_back_after(staged.error()));
    write_ops_logger().info("Successfully checked out commit '{}'", commit_id);
    return pending;
}

Result<void> checkout_commit(git_repository* repository, const ObjectId& commit_id, const StatusSender& status_sender,
                             const shared_contracts::OperationMetadata& metadata) {
    auto pending = begin_checkout(repository, commit_id, filters::CheckoutMetadata::of_commit(commit_id), status_sender,
                                  metadata);
    if (!pending) return std::unexpected(std::move(pending.error()));
    return pending->complete(fmt::format("The files of commit '{}' were checked out", commit_id));
}

std::unique_ptr<TopNameLookAhead> begin_head_look_ahead(git_repository* repository) {
    if (git_repository_head_unborn(repository) != 0) {
        git_error_clear();
        return nullptr;
    }
    auto head_id = resolve_head_commit(repository);
    if (!head_id) return nullptr;
    auto head = lookup_commit(repository, *head_id, "Failed to find the commit HEAD names");
    if (!head) return nullptr;
    auto root = worktree::open_worktree_root(repository);
    if (!root) return nullptr;
    return TopNameLookAhead::start(root->get(), repository, *git_commit_tree_id(head->get()));
}

Result<void> check_out_into_empty_worktree(git_repository* repository, const CheckoutStepObserver& on_step,
                                           WriteCancellation cancel, std::unique_ptr<TopNameLookAhead> look_ahead) {
    if (const int unborn = git_repository_head_unborn(repository); unborn != 0) {
        if (unborn < 0) return std::unexpected(shared_contracts::git_error_with_context(unborn, "Failed to read HEAD"));
        write_ops_logger().info("HEAD is unborn: nothing to check out");
        return {};
    }
    auto head_id = resolve_head_commit(repository);
    if (!head_id) return std::unexpected(head_id.error());
    auto head = lookup_commit(repository, *head_id, "Failed to find the commit HEAD names");
    if (!head) return std::unexpected(head.error());
    auto lock = IndexLock::acquire(repository);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Only a repository that has checked nothing out yet: the old side is nothing at all.
    if (git_index_entrycount(lock->index()) != 0)
        return std::unexpected(BackendError::generic("Failed to check out files: the index is not empty"));

    PendingCheckout pending;
    pending.repository_ = repository;
    pending.new_tree_ = ObjectId::from_git_oid(*git_commit_tree_id(head->get()));
    auto new_tree = repository::lookup_tree(repository, pending.new_tree_);
    if (!new_tree) return std::unexpected(new_tree.error());
    // The top names are looked up on threads of their own (begun by the caller already, or here,
    // while the trees are compared and the index is read: nothing is made in the folder
    // meanwhile); the landing begins once they are.
    if (look_ahead && git_oid_equal(&look_ahead->tree_id(), git_commit_tree_id(head->get())))
        pending.look_ahead_ = std::move(look_ahead);
    else if (auto root = worktree::open_worktree_root(repository))
        pending.look_ahead_ = TopNameLookAhead::start(root->get(), new_tree->get());
    look_ahead.reset();
    pending.lock_.emplace(std::move(*lock));
    CheckoutProgressState progress{CheckoutProgressThrottle(CheckoutProgressThrottle::Clock::now()), {}, nullptr};
    progress.each_step = on_step;
    const filters::CheckoutMetadata told = filters::checkout_metadata_of_head(repository, *head_id,
                                                                              filters::DetachedHead::NamedHead);
    if (auto written = pending.write_files(nullptr, new_tree->get(), told, std::nullopt, std::move(progress),
                                           fmt::format("Failed to check out files of commit '{}'", *head_id), cancel);
        !written)
        return std::unexpected(std::move(written.error()));
    // The files stand: the tree and the attributes they were written with go before the index
    // is staged, and an undo of a new working tree only removes what was made.
    if (pending.writer_) pending.writer_->take_attributes_from(static_cast<const git_tree*>(nullptr));
    new_tree->reset();
    if (auto staged = pending.lock_->stage(); !staged) return std::unexpected(pending.put_back_after(staged.error()));
    write_ops_logger().info("Checked out commit '{}' into the new working tree", *head_id);
    return pending.complete(fmt::format("The files of commit '{}' were checked out", *head_id));
}

}  // namespace git_logic::worktree
