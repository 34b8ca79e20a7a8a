#include "git_logic/worktree/workspace_dirty.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "git_logic/filters/filter_processes.hpp"
#include "git_logic/status/working_tree_status.hpp"
#include "git_logic/repository/duration_format.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/write_ops_log.hpp"

namespace git_logic::worktree {

using repository::write_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

using repository::IndexHandle;

// What the scan found of the caller's index against HEAD's tree, for the thread that compares
// the two where the scan could not tell. The first word stands.
class HeadIndexVerdict {
public:
    void tell(bool proven) {
        {
            const std::lock_guard lock(mutex_);
            if (told_) return;
            told_ = true;
            proven_ = proven;
        }
        told_changed_.notify_all();
    }
    // True when the index is proven to hold HEAD's tree.
    bool wait() {
        std::unique_lock lock(mutex_);
        told_changed_.wait(lock, [this] { return told_; });
        return proven_;
    }

private:
    std::mutex mutex_;
    std::condition_variable told_changed_;
    bool told_ = false;
    bool proven_ = false;
};

// Tells "not known" when the scan ends without having told (it failed, or threw).
struct TellUnknownAtEnd {
    HeadIndexVerdict& verdict;
    ~TellUnknownAtEnd() { verdict.tell(false); }
};

}  // namespace

Result<bool> is_workspace_dirty(git_repository* repository, const std::function<void()>& meanwhile) {
    write_ops_logger().info("[Profile] is_workspace_dirty");
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return repository::format_duration_debug(std::chrono::steady_clock::now() - start);
    };

    const char* workdir = git_repository_workdir(repository);
    // The working tree against HEAD is the working tree against the index once the index holds
    // HEAD's tree. A thread of its own, with the caller's handle (which nothing else uses until
    // it ends), compares HEAD's tree with the caller's index, unless the scan proves them the
    // same as soon as it has read the index file (its cached trees vouch for HEAD's tree as a
    // whole, as a checkout or a commit leaves them, and the caller's index holds its entries);
    // then it runs `meanwhile` where they are the same. This thread scans the working tree on a
    // handle of its own: with git's ignore rules and attributes (no in-tree ".gitignore" or
    // ".gitattributes" read through a link) and without looking at the files of skip-worktree
    // entries. Dirty when either differs.
    // The clean filters run through the caller's registry (the operation's), with its cancel.
    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, repository); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    const IndexHandle index(raw_index);
    filters::FilterProcesses* filter_processes =
        workdir != nullptr ? filters::FilterProcesses::of_handle(repository) : nullptr;
    HeadIndexVerdict verdict;
    auto staged = std::async(std::launch::async, [repository, raw_index, &meanwhile, &verdict]() -> Result<bool> {
        if (!verdict.wait()) {
            repository::TreeHandle tree = repository::head_tree_or_none(repository);
            git_diff* raw_staged = nullptr;
            if (const int rc = git_diff_tree_to_index(&raw_staged, repository, tree.get(), raw_index, nullptr); rc < 0)
                return std::unexpected(BackendError::from_git_error(rc));
            const repository::DiffHandle diff(raw_staged);
            if (git_diff_num_deltas(diff.get()) > 0) return true;
        }
        if (meanwhile) meanwhile();
        return false;
    });
    if (workdir == nullptr) {
        verdict.tell(false);
        return staged.get();
    }
    Result<std::vector<shared_contracts::ChangedFile>> changes = std::vector<shared_contracts::ChangedFile>{};
    {
        const TellUnknownAtEnd unknown_at_end{verdict};
        status::WorkingTreeStatusOptions options;
        options.stop_at_first_change = true;
        options.filter_processes = filter_processes;
        options.index_as_head = raw_index;
        options.head_index_told = [&verdict](bool proven) { verdict.tell(proven); };
        changes = status::compute_working_tree_status(workdir, options);
    }
    auto staged_changes = staged.get();
    if (!staged_changes) return std::unexpected(std::move(staged_changes.error()));
    if (*staged_changes) {
        write_ops_logger().info("[Profile] Dirty check: is_dirty=true, duration={}", elapsed());
        return true;
    }
    if (!changes) return std::unexpected(std::move(changes.error()));
    const bool dirty = !changes->empty();
    write_ops_logger().info("[Profile] Dirty check: is_dirty={}, duration={}", dirty, elapsed());
    return dirty;
}

}  // namespace git_logic::worktree
