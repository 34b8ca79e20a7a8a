#pragma once
// One page of the history reachable from a start commit, continued by page tokens.
#include <git2.h>

#include <cstdint>
#include <optional>

#include "git_logic/read_ops/commit_cache.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::read_ops {

// The ids of a libgit2 revision walk from `start` in its default order, skipping everything up to
// and including `page_token`, at most `page_size` of them; `next_page_token` is the page's last id
// when the walk goes on. Nothing is kept between calls: every page walks again from the start.
// `avatar_map` is left empty for the caller.
shared_contracts::Result<shared_contracts::CommitHistoryPage> get_commit_history_page(
    git_repository* repository, CommitCache& cache, const shared_contracts::ObjectId& start_oid,
    std::uint64_t page_size, const std::optional<shared_contracts::ObjectId>& page_token);

}  // namespace git_logic::read_ops
