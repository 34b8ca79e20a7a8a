#pragma once
// A handle on a repository's Git directory without a working tree, whose index holds only the
// attributes files put in it: libgit2 then reads those and nothing else (besides the files
// outside any tree). The user's attributes file (core.attributesFile) is read as git reads it,
// through rules/attributes_text, and stands first in the top folder's file: below every in-tree
// file and above the system's, as in git; libgit2 reads none itself. Content put in from memory (an attributes file read from the working tree)
// stays in memory; nothing is written to the object database. With core.ignorecase=true the
// patterns put in match either case, as git's do (rules/case_folded_rules.hpp), those of the
// system's file and of info/attributes too.
#include <git2.h>

#include <memory>
#include <string>
#include <string_view>

#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::rules {

class AttributesStandIn {
public:
    static shared_contracts::Result<AttributesStandIn> open(git_repository* repository);

    git_repository* get() const { return repository_.get(); }
    git_index* index() const { return index_.get(); }
    // The attributes file `path` in the index as the blob `id` (one the object database has, or
    // one kept).
    shared_contracts::Result<void> add(const std::string& path, const git_oid& id, std::uint32_t mode = GIT_FILEMODE_BLOB);
    // `content` kept in memory as a blob; its id.
    shared_contracts::Result<git_oid> keep(std::string_view content);
    // The attributes file `path` in the index with the rules `text` (rules/attributes_text.hpp's
    // form), kept in memory (the top folder's after the user's rules).
    shared_contracts::Result<void> put(const std::string& path, std::string_view text);

private:
    AttributesStandIn() = default;
    repository::RepositoryHandle repository_;
    repository::IndexHandle index_;
    std::string user_rules_;  // the user's attributes file, as libgit2's parser is to read it
    std::string system_rules_;  // with core.ignorecase: the system's, folded, before the user's
    bool ignore_case_ = false;  // core.ignorecase
    // With core.ignorecase and rules in the repository's info/attributes: the private Git
    // directory the stand-in is opened on instead, removed with the last handle on it.
    std::shared_ptr<const std::string> private_git_dir_;
    shared_contracts::Result<void> read_info_attributes_folded(git_repository* repository);
};

}  // namespace git_logic::rules
