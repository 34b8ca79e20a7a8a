#pragma once
// Working-tree files in their Git form as `git add` makes it: through the conversions towards the
// object database (filter drivers, working-tree-encoding, line endings, ident) with the
// attributes git reads when it adds, hashes or compares a file — each folder's `.gitattributes`
// in the working tree (a regular file: a link is not followed), and the index's only where the
// working tree has none there (and the commit does not remove it). libgit2's own lookup reads
// both at once and follows links, so a rule the working tree no longer holds would still apply.
// Files outside any tree (`info/attributes`, `core.attributesFile`, the system file) and
// core.autocrlf apply as ever.
//
// One of these serves one operation (on one thread): each attributes file is read once, however
// many paths it reaches.
#include <git2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::filters {

using FilterListHandle = repository::GitHandle<git_filter_list, git_filter_list_free>;

// An index entry as the attributes need it: the index's `.gitattributes` files, and a path's own
// entry (line endings are left alone where the index's version already holds a CR).
struct IndexedBlob {
    git_oid id{};
    std::uint32_t mode = GIT_FILEMODE_BLOB;
};
// The stage-0 entry of a path in the index the operation works against; nothing when none.
using IndexLookup = std::function<std::optional<IndexedBlob>(std::string_view path)>;

class CheckinAttributes {
public:
    // Against the repository's own index. `removed`: the paths the commit removes.
    explicit CheckinAttributes(git_repository* repository, std::set<std::string, std::less<>> removed = {});
    // Against the index `index` tells (a caller that has read the index itself).
    CheckinAttributes(git_repository* repository, IndexLookup index);
    CheckinAttributes(CheckinAttributes&&) noexcept;
    CheckinAttributes& operator=(CheckinAttributes&&) noexcept;
    ~CheckinAttributes();

    // The filters towards the object database for `path`; an empty handle when none applies.
    // `flags` are libgit2's git_filter_flag_t. The list reads through this object: it is used
    // before the next call.
    shared_contracts::Result<filters::FilterListHandle> clean_filters(std::string_view path,
                                                              std::uint32_t flags = GIT_FILTER_DEFAULT);

    // The blob git add would store for the regular file open at `fd`, which is `path` in the
    // working tree, written to the repository's object database.
    shared_contracts::Result<git_oid> store(std::string_view path, int fd);

    // The attribute `name` of `path`; nothing where it is unset or cannot be read.
    std::optional<std::string> attribute(std::string_view path, const char* name);

    // The repository the files are added to.
    git_repository* repository() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether an in-tree `.gitattributes` that reaches `path` is no regular file (a link): libgit2
// reads through it, git does not.
bool linked_attributes_reach(git_repository* repository, std::string_view path);

// The attribute `name` of `path` as git add reads it (above).
std::optional<std::string> checkin_attribute(git_repository* repository, std::string_view path, const char* name);

}  // namespace git_logic::filters
