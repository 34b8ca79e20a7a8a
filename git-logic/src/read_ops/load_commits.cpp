/*
 * Turns a list of commit ids into shared records, using the commit cache first and the repository
 * for the rest. The cache is held exclusively twice, once to look up and once to store, and the
 * slow reads from the repository happen between the two. Results follow the order of the request,
 * with commits that can't be found left out.
 */
#include "git_logic/read_ops/load_commits.hpp"

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "git_logic/read_ops/cached_commit_record.hpp"
#include "git_logic/read_ops/duration_format.hpp"
#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/read_ops/read_ops_log.hpp"

namespace git_logic::read_ops {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;

shared_contracts::Result<std::vector<SharedCommit>> load_commits(git_repository* repository, CommitCache& cache,
                                                                  std::span<const ObjectId> ids) {
    const auto start = std::chrono::steady_clock::now();
    std::unordered_map<ObjectId, SharedCommit> found;
    found.reserve(ids.size());
    std::vector<ObjectId> missed;
    std::uint32_t hits = 0, misses = 0;

    cache.with_exclusive([&](CommitLruMap& map) {
        for (const auto& id : ids) {
            if (!map.empty()) {
                if (SharedCommit* record = map.get(id)) {
                    // The shared pointer is copied, so the record stays valid even if the cache
                    // drops it after the lock is released.
                    found.insert_or_assign(id, *record);
                    ++hits;
                    continue;
                }
            }
            missed.push_back(id);
            ++misses;
        }
    });

    std::vector<std::pair<ObjectId, SharedCommit>> loaded;
    loaded.reserve(missed.size());
    for (const auto& id : missed) {
        const git_oid oid = id.to_git_oid();
        git_commit* raw = nullptr;
        if (const int rc = git_commit_lookup(&raw, repository, &oid); rc < 0) {
            // A missing commit costs only its own entry. A different error ends the call, and
            // records loaded before it are not stored in the cache.
            if (rc == GIT_ENOTFOUND) {
                git_error_clear();
                read_ops_logger().warn("Commit not found in load_commits: {}", id.short_hex());
                continue;
            }
            return std::unexpected(BackendError::from_git_error(rc));
        }
        CommitHandle commit(raw);
        loaded.emplace_back(id, std::make_shared<const shared_contracts::CachedCommit>(build_cached_commit(id, commit.get())));
    }

    const std::size_t cache_size = cache.with_exclusive([&](CommitLruMap& map) {
        for (const auto& [id, record] : loaded) {
            map.put(id, record);
            // The result is built from `found` and not from the cache, so an entry evicted while
            // storing a large batch is still returned.
            found.insert_or_assign(id, record);
        }
        return map.size();
    });

    std::vector<SharedCommit> result;
    result.reserve(ids.size());
    // A repeated id is returned once per occurrence.
    for (const auto& id : ids)
        if (const auto it = found.find(id); it != found.end()) result.push_back(it->second);

    read_ops_logger().debug("load_commits total_requested={} cache_hits={} cache_misses={} total_time={}ms CACHE_SIZE={}",
                            ids.size(), hits, misses, format_millis(std::chrono::steady_clock::now() - start),
                            cache_size);
    return result;
}

}  // namespace git_logic::read_ops
