#pragma once
// How a write to the working tree stops when the operation it works for is cancelled. The plans
// that hand files to the writer ask after each file lands (and between removals); once the
// operation is cancelled, the write stops there with `write_cancelled()`, and the plan's failure
// path puts back what was written, as after any failure. The index was not written then: the
// files, the index and HEAD are as they were. A cancellation that arrives once the last file
// landed is still seen before the index is written.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "git_logic/operations/cancellation_flag.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

// The cancellation a write watches: the operation's flag, or none (never cancelled).
using WriteCancellation = const operations::CancellationFlag*;

// The failure of a write that stopped for its cancellation, everything it wrote put back.
shared_contracts::BackendError write_cancelled();
// Whether `error` is that failure (one whose put-back missed a path is not: it names the paths).
bool is_write_cancelled(const shared_contracts::BackendError& error);

// Fails with `write_cancelled()` once `cancel` is set; `landed` files of this write have landed so
// far, the last at `path` (empty between removals).
shared_contracts::Result<void> stop_if_cancelled(WriteCancellation cancel, std::size_t landed, std::string_view path);

// `cause` once the writer's undo ran (WorktreeWriter::undo_after): a cancellation whose files
// were all put back stays `write_cancelled()`.
shared_contracts::BackendError put_back_after(WorktreeWriter& writer, const shared_contracts::BackendError& cause,
                                              std::string_view mend);

// For tests and the process tests of the command-line tools only: called by `stop_if_cancelled`
// before it looks at the flag, on the thread that asks. It may hold the write there (until the
// flag is set, say), so that a cancellation sent from outside is always seen mid-write.
struct WriteCancellationTestHooks {
    std::function<void(std::size_t landed, std::string_view path, WriteCancellation cancel)> before_check;
};
WriteCancellationTestHooks& write_cancellation_test_hooks();

}  // namespace git_logic::worktree
