/*
 * Lets a working-tree write be cancelled between files and puts back what it had written.
 */
#include "git_logic/worktree/write_cancellation.hpp"

#include <vector>

namespace git_logic::worktree {

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {
constexpr std::string_view kCancelledText = "The operation was cancelled";
}  // namespace

BackendError write_cancelled() { return BackendError::cancellation(std::string(kCancelledText)); }

bool is_write_cancelled(const BackendError& error) { return error.is_cancellation(); }

WriteCancellationTestHooks& write_cancellation_test_hooks() {
    static WriteCancellationTestHooks hooks;
    return hooks;
}

Result<void> stop_if_cancelled(WriteCancellation cancel, std::size_t landed, std::string_view path) {
    // The hook runs before the flag is read, so a flag set from inside it stops this very check. A
    // null `cancel` means the write cannot be cancelled, though the hook still runs.
    if (const auto& hook = write_cancellation_test_hooks().before_check) hook(landed, path, cancel);
    if (cancel != nullptr && cancel->is_set()) return std::unexpected(write_cancelled());
    return {};
}

BackendError put_back_after(WorktreeWriter& writer, const BackendError& cause, std::string_view mend) {
    if (!is_write_cancelled(cause)) return writer.undo_after(cause, mend);
    // Asked before undo() runs, because the message is about what stood before it. When nothing
    // was missed, the plain cancellation is returned unchanged, so callers still recognise it.
    const bool any_written = writer.has_undo();
    const std::vector<std::string> missed = writer.undo();
    return missed.empty() ? cause : told_after_put_back(cause, any_written, missed, mend);
}

}  // namespace git_logic::worktree
