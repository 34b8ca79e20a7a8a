#pragma once
// The read commands of the page: history pages, commit details, the file list of a commit range
// and the per-file diffs. They never pass through the command processor: each finds the active
// repository and runs its Git work as one blocking job on a repository handle of its own, so
// reads run beside a running or paused operation.
//
// A text diff travels to the page as line records (25 bytes each) and the diff text. Up to
// 10,000 records the whole diff is inline in the reply (base64 `preview_data`); above that the
// reply carries the first 10,000 records as a preview and the full payload waits in the blob
// store for the page's fetch on the `diff` scheme.
#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/read_job_pool.hpp"
#include "app/host/command_dispatcher.hpp"
#include "app/host/diff_scheme.hpp"
#include "app/state_management/blob_store.hpp"
#include "app/state_management/global_state.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "git_logic/history/commit_cache.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "shared_contracts/diff_results.hpp"
#include "shared_contracts/error.hpp"

namespace app::commands {

inline constexpr const char* kRepoReadLogTarget = "git_stravel::commands_repo_read";
inline constexpr std::size_t kInlineDiffRecords = 10'000;

// ---- diff response encoding ------------------------------------------------------------

// Base64 of: N (u32 LE), the first N records, then `text`.
std::string encode_preview_chunk(std::span<const shared_contracts::LineMeta> records, std::size_t count,
                                 std::string_view text);

// The full payload kept for the `diff` scheme: the four totals, the change blocks, the records
// and the whole text.
std::string encode_full_text_payload(const git_logic::diff::TextDiff& diff);

// The address at which the page fetches a stored payload.
std::string diff_resource_url(std::string_view blob_id);

shared_contracts::DiffResponse encode_text_diff_payload(git_logic::diff::TextDiff diff,
                                                        state_management::BlobStore& store, bool conflict);
shared_contracts::DiffResponse encode_diff_response(git_logic::diff::FileDiff diff,
                                                    state_management::BlobStore& store);

// The `diff` scheme's lookup over the application's blob store.
host::DiffBlobLookup diff_blob_lookup(state_management::AppServicesHandle services);

// ---- the blocking read frame -----------------------------------------------------------

// "Failed to open repository: <path>: <libgit2 text>"
shared_contracts::BackendError open_failure(std::string_view path, const shared_contracts::GitError& error);

// The read frame: the active context (none: Generic "RepositoryNotOpen"), a copy of its path and
// commit cache, then one job on `pool` that opens the repository with a handle of its own and
// runs `read(repository, cache, path)`. `read` is kept by the job (it may outlive the call when
// `stop` abandons it), so it holds copies of what it uses.
template <class T>
using ReadFunction = std::function<shared_contracts::Result<T>(git_repository*, git_logic::history::CommitCache&,
                                                                const std::string& path)>;

template <class T>
shared_contracts::Result<T> run_blocking_read(const state_management::GlobalAppState& state, ReadJobPool& pool,
                                              ReadFunction<T> read, std::stop_token stop) {
    auto context = state.repository_manager->active_context();
    if (!context) return std::unexpected(shared_contracts::BackendError::generic("RepositoryNotOpen"));
    std::string path = context->path;
    git_logic::history::CommitCacheHandle cache = context->commit_cache;
    context.reset();
    return pool.run<T>(
        [path = std::move(path), cache = std::move(cache), read = std::move(read)]() -> shared_contracts::Result<T> {
            auto repository = git_logic::repository::open_repository(path);
            if (!repository) return std::unexpected(open_failure(path, repository.error()));
            return read(repository->get(), *cache, path);
        },
        "Blocking task failed", std::move(stop));
}

// Tests: called on a diff's own thread just before the diff is computed (to hold diffs there).
void set_diff_job_hook(std::function<void()> hook);

// The read commands. Diffs run on `diffs`, every other read on `reads`, so that no history
// page, commit or file list waits behind a diff however many are asked.
void install_read_commands(host::CommandDispatcher& dispatcher, state_management::GlobalAppStateHandle state,
                           std::shared_ptr<ReadJobPool> reads, std::shared_ptr<ReadJobPool> diffs);

}  // namespace app::commands
