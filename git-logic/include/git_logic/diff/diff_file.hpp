#pragma once
// Per-file diffs: which two versions of a file are compared for the working tree, for two
// commits or for a paused in-memory conflict, and what kind of diff they make.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <git2.h>

#include "git_logic/diff/diff_text.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/sequencer/conflict_file_record.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::diff {

namespace file_diff_request {
// The working-tree file against HEAD.
struct Workspace {
    std::string path;
};
// The file in `start_commit` (absent: nothing, as for a root commit) against the file in `end_commit`.
// A renamed file is read at `old_path` in `start_commit` (its path before the rename).
struct Historical {
    std::string path;
    std::optional<shared_contracts::ObjectId> start_commit;
    shared_contracts::ObjectId end_commit;
    std::optional<std::string> old_path;
};
// A file of a paused in-memory conflict: the old side is the commit being built on, the new
// side the replayed commit (or, for a conflicted text, the merged text with its markers).
struct InMemoryConflict {
    sequencer::ConflictFileRecord record;
    shared_contracts::ObjectId old_commit;
    shared_contracts::ObjectId new_commit;
};
}  // namespace file_diff_request
using FileDiffRequest = std::variant<file_diff_request::Workspace, file_diff_request::Historical,
                                     file_diff_request::InMemoryConflict>;

namespace file_diff {
struct Text {
    TextDiff diff;
};
struct Binary {};
struct LfsPointer {
    std::optional<std::string> before_oid;
    std::optional<std::string> after_oid;
};
struct Submodule {
    std::optional<std::string> before_oid;
    std::optional<std::string> after_oid;
    bool is_initialized = false;
    bool has_dirty_workdir = false;
    std::optional<std::string> url;
};
struct TextConflict {
    TextDiff diff;
};
struct BinaryConflict {};
}  // namespace file_diff
using FileDiff = std::variant<file_diff::Text, file_diff::Binary, file_diff::LfsPointer, file_diff::Submodule,
                              file_diff::TextConflict, file_diff::BinaryConflict>;

// Paths of workspace and historical requests come from the page and are checked first.
shared_contracts::Result<FileDiff> compute_file_diff(git_repository* repository, const FileDiffRequest& request);

// The blob at `path` in `commit`; nothing without a commit, without an entry there, or when the
// entry is no readable blob (a directory, a submodule). A commit or tree that cannot be read fails.
shared_contracts::Result<repository::BlobHandle> blob_for_path_in_commit(git_repository* repository, std::string_view path,
                                                             const std::optional<shared_contracts::ObjectId>& commit);

// The id of the blob at `path` in `commit`, on the same terms, without reading the blob.
shared_contracts::Result<std::optional<shared_contracts::ObjectId>> blob_id_for_path_in_commit(
    git_repository* repository, std::string_view path, const std::optional<shared_contracts::ObjectId>& commit);

// The LFS object ids named by the old and the new pointer file (absent for a side that is none).
FileDiff lfs_pointer_diff(const git_blob* old_blob, const git_blob* new_blob);
FileDiff lfs_pointer_diff_of(std::optional<std::string_view> old_content, std::optional<std::string_view> new_content);

// The submodule at `path`: with `workspace`, the commit HEAD records against the one checked
// out; otherwise the gitlink entries of the two commits.
shared_contracts::Result<FileDiff> submodule_diff(git_repository* repository, std::string_view path,
                                                  const std::optional<shared_contracts::ObjectId>& before_commit,
                                                  const std::optional<shared_contracts::ObjectId>& after_commit,
                                                  bool workspace);

}  // namespace git_logic::diff
