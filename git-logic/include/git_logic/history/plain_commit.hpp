#pragma once
// The history walk's own reading of a commit object in the form git writes: the record that
// build_cached_commit makes from libgit2's parse of the same bytes, field for field, made in one
// pass over the bytes. Any other form (a NUL anywhere, a header line out of its place or not
// as git writes it, an ident without its time, no message separator, ids in upper case) is not
// read here: libgit2's parse, and the lenient reading behind it, read those as before.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "shared_contracts/object_id.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::history {

struct PlainCommit {
    std::int64_t time = 0;  // the committer time
    std::shared_ptr<const shared_contracts::CachedCommit> record;
};

// Told each parent as soon as its line is read, before the rest of the commit is (a walk starts
// fetching what it will look the parent up in).
struct ParentSeen {
    void (*call)(void* context, const shared_contracts::ObjectId& parent) = nullptr;
    void* context = nullptr;
};

// The commit `id` whose object content is `bytes`; nothing where the form is not git's own.
std::optional<PlainCommit> parse_plain_commit(const shared_contracts::ObjectId& id, std::string_view bytes,
                                              ParentSeen seen = {});

}  // namespace git_logic::history
