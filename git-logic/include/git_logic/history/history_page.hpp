#pragma once
// One page of the history reachable from a start commit, continued by page tokens.
#include <git2.h>

#include <cstdint>
#include <optional>

#include "git_logic/history/commit_cache.hpp"
#include "git_logic/history/history_walk_cache.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::history {

// The ids of the history walk from `start` (git's default order), skipping everything up to
// and including `page_token`, at most `page_size` of them; `next_page_token` is the page's last id
// when the walk goes on. Nothing is kept between calls: every page walks again from the start.
// `avatar_map` is left empty for the caller. A commit that cannot be read ends the page early
// with a token all the same, and the page that would begin at the break fails with the error.
shared_contracts::Result<shared_contracts::CommitHistoryPage> get_commit_history_page(
    git_repository* repository, CommitCache& cache, const shared_contracts::ObjectId& start_oid,
    std::uint64_t page_size, const std::optional<shared_contracts::ObjectId>& page_token);

// The same page; with `walks`, a page whose token is the last id handed out by a live walk from
// the same start continues that walk, and a page that has more after it leaves its walk there.
// A token no live walk holds walks again from the start, as above. The pages are the same either way.
shared_contracts::Result<shared_contracts::CommitHistoryPage> get_commit_history_page(
    git_repository* repository, CommitCache& cache, HistoryWalkCache* walks,
    const shared_contracts::ObjectId& start_oid, std::uint64_t page_size,
    const std::optional<shared_contracts::ObjectId>& page_token);

}  // namespace git_logic::history
