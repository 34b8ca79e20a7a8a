#pragma once
// The repository facts the view needs on every refresh, computed without walking history.
#include <optional>
#include <string>
#include <string_view>

#include "shared_contracts/error.hpp"
#include "shared_contracts/read_results.hpp"

namespace git_logic::view_model {

struct FastMetadata {
    std::optional<std::string> repository_path;
    std::optional<shared_contracts::HeadState> workspace_head;
    shared_contracts::GitRepoState git_repo_state;
    // Present whenever HEAD resolves; absent only for an unborn HEAD.
    std::optional<shared_contracts::ConflictMetadata> conflict_metadata_on_disk;
    shared_contracts::LfsStatus lfs_status = shared_contracts::LfsStatus::NotUsed;
    bool has_remotes = false;
};

// Fails with BackendError::Git when the repository cannot be opened or HEAD fails for a reason
// other than an unborn branch; every other failure inside is absorbed.
shared_contracts::Result<FastMetadata> compute_fast_metadata(std::string_view path);

}  // namespace git_logic::view_model
