#pragma once
// Bringing the working tree and the index to a commit's tree, safely and with progress.
// HEAD and branches are left as they are: the caller moves them separately, between
// `begin_checkout` and `PendingCheckout::complete`.
#include <git2.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "git_logic/filters/checkout_metadata.hpp"
#include "git_logic/repository/progress.hpp"
#include "git_logic/worktree/checkout_progress.hpp"
#include "git_logic/worktree/index_lock.hpp"
#include "git_logic/worktree/tree_changes.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"
#include "git_logic/worktree/write_cancellation.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/operation_records.hpp"

namespace git_logic::worktree {

inline constexpr const char* kLfsCheckoutRefusal = "Git LFS is not yet supported for checkout operations.";
inline constexpr const char* kDirtyCheckoutRefusal =
    "Workspace is dirty, please commit or stash changes before checking out a commit.";

// A checkout whose files are written and whose new index is staged in the index lock, which
// stays held. The caller moves HEAD or its branch and then calls `complete`, which installs the
// index. Dropped without `complete` (the move failed), it puts every written file back from the
// old tree and releases the lock: files and index are as they were before `begin_checkout`.

// Told of every file a checkout has written or removed: so many of so many.
using CheckoutStepObserver = std::function<void(std::size_t completed, std::size_t total)>;

class PendingCheckout {
public:
    PendingCheckout() = default;  // nothing was written
    PendingCheckout(PendingCheckout&&) noexcept;
    PendingCheckout& operator=(PendingCheckout&& other) noexcept;  // rolls back what this one holds
    PendingCheckout(const PendingCheckout&) = delete;
    PendingCheckout& operator=(const PendingCheckout&) = delete;
    ~PendingCheckout() { roll_back(); }

    // Installs the staged index and releases the lock, once the caller moved HEAD or its
    // branch (`landed` says what stands then). An index that cannot be renamed into place is the
    // failure of `index_not_installed`: the files and the reference are the new ones, the index
    // the old one.
    shared_contracts::Result<void> complete(std::string_view landed);
    // Puts the written files back from the old tree and releases the lock unwritten; the paths
    // that could not be put back (and, in `left_aside`, what the writer left aside: its note).
    std::vector<std::string> roll_back(std::string* left_aside = nullptr);
    // `cause` once the files are put back: it says so, or names the paths that could not be (a
    // cancellation whose files were all put back stays `write_cancelled()`).
    shared_contracts::BackendError put_back_after(const shared_contracts::BackendError& cause);

private:
    // Under the held lock: the paths from `old_tree` (nullptr: nothing was checked out) to
    // `new_tree` written by a new writer whose undo puts `old_tree` back, the index entries
    // following; only `limited_paths` where given (a sparse checkout, planned by libgit2's dry
    // run first). A failure puts the files back, and says so after `failure`; with `cancel`, the
    // writes stop once it is set (the failure is then `write_cancelled()`). With `compared`, the
    // comparison of the two trees was made already (`checked_tree_changes`): it is taken from there.
    shared_contracts::Result<void> write_files(const git_tree* old_tree, const git_tree* new_tree,
                                               const filters::CheckoutMetadata& told,
                                               const std::optional<std::vector<std::string>>& limited_paths,
                                               CheckoutProgressState progress, std::string_view failure,
                                               WriteCancellation cancel = nullptr,
                                               shared_contracts::Result<std::vector<TreeChange>>* compared = nullptr);
    friend shared_contracts::Result<void> check_out_into_empty_worktree(git_repository*, const CheckoutStepObserver&,
                                                                        WriteCancellation,
                                                                        std::unique_ptr<TopNameLookAhead>);
    friend shared_contracts::Result<PendingCheckout> begin_checkout(git_repository*, const shared_contracts::ObjectId&,
                                                                    const filters::CheckoutMetadata&,
                                                                    const repository::StatusSender&,
                                                                    const shared_contracts::OperationMetadata&,
                                                                    std::string_view, WriteCancellation);
    git_repository* repository_ = nullptr;
    std::optional<IndexLock> lock_;
    shared_contracts::ObjectId old_tree_;
    shared_contracts::ObjectId new_tree_;
    // A new working tree's top names, looked up while the plan is made; the writer waits for them.
    std::unique_ptr<worktree::TopNameLookAhead> look_ahead_;
    // The writer that wrote the files, with what it did: a roll-back is its undo.
    std::optional<worktree::WorktreeWriter> writer_;
};

// Nothing to do when HEAD already names the commit or a commit with the same tree. Refuses,
// before anything changes, a repository that uses Git LFS, a held index lock and a dirty
// working tree (`is_workspace_dirty`, under the index lock, with `dirty_refusal`: nothing but
// HEAD's files and ignored ones then stands where it writes). Takes the index lock before the
// first file is written. A symbolic link in place
// of a folder it writes beneath gives way to a real folder, as git does (the link is put back by
// a roll-back, which never follows a link); so does a file there that it replaces anyway (tracked)
// or that is ignored, and any other file there refuses the checkout. Where a sparse checkout
// skips paths, what would be overwritten is planned as libgit2's safe checkout plans it (its dry
// run: an untracked file in the way refuses the checkout before anything is written); every file is then written by the
// working-tree writer, with progress on the status channel at most every 50 ms. Entries marked skip-worktree are not written: their index
// entries take the commit's blobs and keep the mark, as `git switch` does. A failure after
// files were written puts them back before it is returned. A filter process is told `told` of
// every file it smudges (the caller's: the branch and commit a switch checks out, say). With
// `cancel` (the operation's), the writes stop once it is set, also after the last file and before
// the index is staged: the files written are put back and the failure is `write_cancelled()`.
shared_contracts::Result<PendingCheckout> begin_checkout(
    git_repository* repository, const shared_contracts::ObjectId& commit_id, const filters::CheckoutMetadata& told,
    const repository::StatusSender& status_sender, const shared_contracts::OperationMetadata& metadata,
    std::string_view dirty_refusal = kDirtyCheckoutRefusal, WriteCancellation cancel = nullptr);

// `begin_checkout` of the commit by its id, completed at once, for callers that move nothing
// afterwards.
shared_contracts::Result<void> checkout_commit(git_repository* repository, const shared_contracts::ObjectId& commit_id,
                                               const repository::StatusSender& status_sender,
                                               const shared_contracts::OperationMetadata& metadata);

// The first checkout of a repository that was just fetched (a clone): HEAD's tree written into a
// working tree that holds nothing yet, by the same writer and with the same checks as a switch
// (names git refuses, links in the way of folders, nested repositories, streamed blobs, the
// smudge filters and encodings of the tree's attributes), and the index written to match, under
// its lock. The index must hold nothing. Nothing to do where HEAD is unborn (an empty
// repository). A failure puts back what was written: the working tree holds nothing again. With
// `cancel` (the clone's), the writes stop once it is set, also after the last file and before the
// index is staged: the files written are put back and the failure is `write_cancelled()`.
// `look_ahead`: the top names of HEAD's tree, begun by the caller (a clone, beside its
// connectivity check; see `begin_head_look_ahead`); where it is of another tree, or there is
// none, the checkout begins its own.
shared_contracts::Result<void> check_out_into_empty_worktree(git_repository* repository,
                                                             const CheckoutStepObserver& on_step = {},
                                                             WriteCancellation cancel = nullptr,
                                                             std::unique_ptr<TopNameLookAhead> look_ahead = nullptr);

// The look-ups of HEAD's top names in the working tree of a repository that has checked nothing
// out yet, begun at once from HEAD's tree as it is stored (the tree is not held meanwhile);
// nothing where HEAD is unborn, its tree cannot be read or is too small to gain from them.
std::unique_ptr<TopNameLookAhead> begin_head_look_ahead(git_repository* repository);

// The commit HEAD names: its direct target, else HEAD peeled to a commit.
shared_contracts::Result<shared_contracts::ObjectId> resolve_head_commit(git_repository* repository);

}  // namespace git_logic::worktree
