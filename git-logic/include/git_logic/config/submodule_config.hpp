#pragma once
// The submodules of a repository as libgit2's submodule calls see them, read without those calls.
//
// libgit2 1.5 finds submodules by matching configuration names against patterns
// (git_submodule_foreach, git_submodule_lookup, git_submodule_status), and its PCRE2 match never
// frees the match data of a name that does not match: some 50 KB leaked per file list or
// workspace diff of a repository with submodules. Here the `.gitmodules` entries are walked as
// plain configuration entries and the gitlinks are read from the index and HEAD's tree, with the
// same outcome as those calls.
#include <git2.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace git_logic::config {

// A submodule found for a path: its name in `.gitmodules` (the path itself when it has no entry
// there), its path in the working tree and its URL as `.gitmodules` gives it.
struct SubmoduleRecord {
    std::string name;
    std::string path;
    std::optional<std::string> url;
    friend bool operator==(const SubmoduleRecord&, const SubmoduleRecord&) = default;
};

// The paths git_submodule_foreach lists: the path of every submodule named in the working tree's
// `.gitmodules` and of every gitlink of the index and of HEAD's tree.
std::set<std::string> submodule_paths(git_repository* repository);

// The submodule git_submodule_lookup finds for `path`: the one named `path`, or else the first
// `.gitmodules` entry whose path is `path`, as long as `.gitmodules`, the index or HEAD's tree
// know it. Nothing otherwise (a bare repository, an unknown path, a nested repository no one
// registered).
std::optional<SubmoduleRecord> find_submodule(git_repository* repository, std::string_view path);

// What git_submodule_status reports of a submodule's own working tree (with nothing ignored):
// whether it opens as a repository, and whether its index or its tracked files differ from its
// HEAD (untracked files do not count).
struct SubmoduleWorktree {
    bool opens = false;
    bool dirty = false;
};
SubmoduleWorktree submodule_worktree(git_repository* repository, const SubmoduleRecord& submodule);

// The id the submodule's own HEAD names (git_submodule_wd_id); nothing when it does not open.
std::optional<git_oid> submodule_checked_out_id(git_repository* repository, const SubmoduleRecord& submodule);

// The gitlink id at the submodule's path in HEAD's tree (git_submodule_head_id); nothing when
// there is none.
std::optional<git_oid> submodule_head_id(git_repository* repository, const SubmoduleRecord& submodule);

}  // namespace git_logic::config
