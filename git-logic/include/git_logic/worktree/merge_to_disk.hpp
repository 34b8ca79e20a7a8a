#pragma once
// Putting a paused in-memory conflict into the working tree and the index, for the user to
// resolve there.
#include <git2.h>

#include <functional>
#include <string_view>

#include "git_logic/repository/progress.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/operation_records.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::worktree {

// The private folder in the Git directory where the files of conflicted paths are composed before
// the working-tree writer puts them in place ("stravel-conflict-<pid>-<n>"); one that a kill
// leaves behind is safe to delete.
inline constexpr std::string_view kConflictScratchPrefix = "stravel-conflict-";

// The moments of a disk checkout at which its caller acts: BeforeFirstWrite is where the state
// that names where the paused rewrite started (the sequencer files) is written, IndexWritten
// where the pick in progress is; the others let a test stop the checkout there, as an
// interruption would. FilesWritten comes with the index lock still held and the index not yet
// written. A failure returned at any step ends the checkout there.
enum class DiskPauseStep { BeforeFirstWrite, HeadDetached, FilesWritten, IndexWritten };
using DiskPauseHook = std::function<shared_contracts::Result<void>(DiskPauseStep)>;

// Puts the conflict of `theirs` replayed onto `ours` into the working tree and the index:
// merged files, conflicted files with markers labelled "HEAD" and "<id> <title>", and the
// stage 1/2/3 entries in the repository's index, with HEAD detached at `ours` (unless HEAD
// already names it). The three-way merge is the replay's own (ancestor = the conflicting
// commit's old parent, null for a root commit: the empty tree).
//
// A repository that uses Git LFS, a held index lock and a dirty working tree are refused before
// anything changes. Then, in this order, so that an interruption at any point leaves a pause
// that `git cherry-pick --abort` and our own abort can undo (after a kill while the files are
// written, once the index lock it leaves is mended as a killed git checkout's is):
// `at_step(BeforeFirstWrite)`, HEAD detached at `ours`, the index lock's holder writes the files
// from HEAD's old tree to the merged index, then the index, then `at_step(IndexWritten)`. A
// checkout that fails puts the files back from HEAD's old tree.
shared_contracts::Result<void> checkout_merge_to_disk(git_repository* repository,
                                                      const shared_contracts::CachedCommit& ours,
                                                      const shared_contracts::CachedCommit& theirs,
                                                      const shared_contracts::CachedCommit* ancestor,
                                                      const repository::StatusSender& status_sender,
                                                      const shared_contracts::OperationMetadata& metadata,
                                                      const DiskPauseHook& at_step = {});

}  // namespace git_logic::worktree
