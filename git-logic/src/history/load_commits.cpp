#include "git_logic/history/load_commits.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "git_logic/history/cached_commit_record.hpp"
#include "git_logic/history/lenient_commit.hpp"
#include "git_logic/repository/duration_format.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/read_ops_log.hpp"

namespace git_logic::history {

using repository::CommitHandle;
using repository::format_millis;
using repository::read_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::ObjectId;

namespace {

// Hits come from the cache (promoted); `read_miss(i)` gives the record of ids[i] for a miss, null
// for an id that names no commit, or an error that fails the whole call.
// An id asked more than once and read each time has one record, the last read (the one the
// cache keeps): the rows of the same commit share it.
void share_records_of_repeated_ids(std::span<const ObjectId> ids, std::span<const std::size_t> missed,
                                   std::vector<SharedCommit>& found) {
    if (missed.size() < 2) return;
    std::vector<std::size_t> by_id(missed.begin(), missed.end());
    std::stable_sort(by_id.begin(), by_id.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    for (std::size_t k = by_id.size() - 1; k > 0; --k)
        if (ids[by_id[k - 1]] == ids[by_id[k]]) found[by_id[k - 1]] = found[by_id[k]];
}

// `distinct`: the caller knows no id is asked twice (no search for repeats).
template <class ReadMiss>
shared_contracts::Result<std::vector<SharedCommit>> through_cache(CommitCache& cache, std::span<const ObjectId> ids,
                                                                 bool distinct, ReadMiss&& read_miss) {
    const auto start = std::chrono::steady_clock::now();
    // The record of ids[i] at [i]: no map of the ids is built for a page, whose ids are distinct.
    std::vector<SharedCommit> found(ids.size());
    std::vector<std::size_t> missed;
    missed.reserve(ids.size());
    std::uint32_t hits = 0, misses = 0;

    cache.with_exclusive([&](CommitLruMap& map) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (!map.empty()) {
                if (SharedCommit* record = map.get(ids[i])) {
                    found[i] = *record;
                    ++hits;
                    continue;
                }
            }
            missed.push_back(i);
            ++misses;
        }
    });

    for (const std::size_t i : missed) {
        shared_contracts::Result<SharedCommit> record = read_miss(i);
        if (!record) return std::unexpected(std::move(record.error()));
        found[i] = std::move(*record);
    }
    if (!distinct) share_records_of_repeated_ids(ids, missed, found);

    const std::size_t cache_size = cache.with_exclusive([&](CommitLruMap& map) {
        for (const std::size_t i : missed)
            if (found[i]) map.put(ids[i], found[i]);
        return map.size();
    });

    // An id that names no commit has no row.
    std::erase(found, nullptr);

    read_ops_logger().debug("load_commits total_requested={} cache_hits={} cache_misses={} total_time={}ms CACHE_SIZE={}",
                            ids.size(), hits, misses, format_millis(std::chrono::steady_clock::now() - start),
                            cache_size);
    return found;
}

SharedCommit record_of(const ObjectId& id, git_commit* commit) {
    return std::make_shared<const shared_contracts::CachedCommit>(build_cached_commit(id, commit));
}

}  // namespace

shared_contracts::Result<std::vector<SharedCommit>> load_commits(git_repository* repository, CommitCache& cache,
                                                                  std::span<const ObjectId> ids) {
    return through_cache(cache, ids, false, [&](std::size_t i) -> shared_contracts::Result<SharedCommit> {
        const git_oid oid = ids[i].to_git_oid();
        git_commit* raw = nullptr;
        if (const int rc = git_commit_lookup(&raw, repository, &oid); rc < 0) {
            if (rc == GIT_ENOTFOUND) {
                git_error_clear();
                read_ops_logger().warn("Commit not found in load_commits: {}", ids[i].short_hex());
                return SharedCommit{};
            }
            // One libgit2 cannot parse (no author, a bad date, ...) still has its row.
            const BackendError error = BackendError::from_git_error(rc);
            if (auto lenient = read_lenient_commit(repository, ids[i])) return lenient->record;
            return std::unexpected(error);
        }
        const CommitHandle commit(raw);
        return record_of(ids[i], commit.get());
    });
}

std::vector<SharedCommit> load_read_commits(CommitCache& cache, std::span<const ObjectId> ids,
                                            std::span<const CommitHandle> commits, std::span<const SharedCommit> lenient) {
    auto records = through_cache(cache, ids, true, [&](std::size_t i) -> shared_contracts::Result<SharedCommit> {
        if (!commits[i]) return lenient[i];
        return record_of(ids[i], commits[i].get());
    });
    return records ? std::move(*records) : std::vector<SharedCommit>{};  // nothing here can fail
}

}  // namespace git_logic::history
