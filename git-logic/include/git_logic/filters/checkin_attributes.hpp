#pragma once
// A working-tree file stored as `git add` stores it: through the conversions towards the object
// database (filter drivers, working-tree-encoding, line endings, ident) with the attributes git
// reads when it adds a file — each folder's `.gitattributes` in the working tree (a regular
// file: a link is not followed), and the index's only where the working tree has none there (and
// the commit does not remove it). libgit2's own staging reads both at once, so a rule the working
// tree no longer holds would still apply. Files outside any tree (`info/attributes`,
// `core.attributesFile`, the system file) and core.autocrlf apply as ever.
#include <git2.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "shared_contracts/error.hpp"

namespace git_logic::filters {

class CheckinAttributes {
public:
    // `removed`: the paths the commit removes.
    CheckinAttributes(git_repository* repository, std::set<std::string, std::less<>> removed);
    CheckinAttributes(CheckinAttributes&&) noexcept;
    CheckinAttributes& operator=(CheckinAttributes&&) noexcept;
    ~CheckinAttributes();

    // The blob git add would store for the regular file open at `fd`, which is `path` in the
    // working tree, written to the repository's object database.
    shared_contracts::Result<git_oid> store(std::string_view path, int fd);

private:
    friend std::optional<std::string> checkin_attribute(git_repository*, std::string_view, const char*);
    struct State;
    std::unique_ptr<State> state_;
};

// Whether an in-tree `.gitattributes` that reaches `path` is no regular file (a link): libgit2
// reads through it, git does not.
bool linked_attributes_reach(git_repository* repository, std::string_view path);

// The attribute `name` of `path` as git add reads it (above); nothing where it is unset or
// cannot be read.
std::optional<std::string> checkin_attribute(git_repository* repository, std::string_view path, const char* name);

}  // namespace git_logic::filters
