#pragma once
// What whole-file staging reads from the working tree: the file as a blob, its Git file mode,
// and whether Git LFS tracks the path.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <git2.h>

#include "git_logic/commits/tree_from_intents_tree.hpp"
#include "git_logic/filters/checkin_attributes.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::commits {

// The working-tree file at `path` stored as a blob the way git add stores it (through the
// to-repository filters with the attributes git add reads, `checkin`; a symbolic link stores its
// target). A path beyond a symbolic link is refused as git refuses it: "pathspec '<path>' is
// beyond a symbolic link".
shared_contracts::BackendError beyond_symlink_error(std::string_view path);
// `read`, when given, is set to the regular file's stat data where it did not change while read.
shared_contracts::Result<shared_contracts::ObjectId> create_blob_from_workdir_file(git_repository* repository,
                                                                                   const std::filesystem::path& workdir,
                                                                                   std::string_view path,
                                                                                   filters::CheckinAttributes& checkin,
                                                                                   std::optional<ReadStat>* read = nullptr);

// The mode `git add` would record for the working-tree file at `path`: a symbolic link is
// 0o120000, a regular file 0o100755 when its executable bit is set and core.fileMode is on,
// else 0o100644; with core.fileMode off a regular file keeps the base entry's regular mode and
// with core.symlinks off it keeps a base symbolic-link mode. A missing working file keeps the
// base tree's mode; missing in both fails with InternalError.
shared_contracts::Result<std::uint32_t> lookup_file_mode(git_repository* repository, const git_tree* base_tree,
                                                         const std::filesystem::path& workdir, std::string_view path);

// The base tree's mode of `path` when it has one; otherwise as lookup_file_mode (used where
// the selected content, not the file's mode, is what is being staged).
shared_contracts::Result<std::uint32_t> lookup_base_or_file_mode(git_repository* repository, const git_tree* base_tree,
                                                                 const std::filesystem::path& workdir,
                                                                 std::string_view path);

// True only when the attribute "filter" of `path` is the text "lfs" (working-tree attribute
// files first, then the index); every failure answers false.
bool is_lfs_tracked_path(git_repository* repository, std::string_view path);

}  // namespace git_logic::commits
