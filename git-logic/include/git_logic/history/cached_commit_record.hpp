#pragma once
// Building the display record of one commit from libgit2.
#include <git2.h>

#include <string>
#include <string_view>

#include "shared_contracts/object_id.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::history {

// Texts that are not valid UTF-8 are first decoded from the commit's declared encoding (its
// "encoding" header, as git log does); when that is impossible the title and the names become
// empty and the body absent. The timestamp is the committer time in UTC, whole seconds; an
// instant the date type cannot hold is replaced by the current time.
shared_contracts::CachedCommit build_cached_commit(const shared_contracts::ObjectId& id, git_commit* commit);

// A text of a commit (no NUL in it) as UTF-8: as stored when valid, else decoded from the
// declared `encoding` (may be null), else (an encoding iconv does not know, bytes that do not
// convert, none declared) the bytes with U+FFFD for each invalid sequence, as git shows them when
// it cannot re-encode.
std::string commit_text_utf8(std::string_view bytes, const char* encoding);

}  // namespace git_logic::history
