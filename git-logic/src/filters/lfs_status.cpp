#include "git_logic/filters/lfs_status.hpp"

#include <optional>
#include <string>

#include "git_logic/config/config_values.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::filters {

using repository::BlobHandle;
using repository::ConfigHandle;
using repository::ObjectHandle;
using repository::TreeHandle;
using config::config_has;
namespace {

using shared_contracts::LfsStatus;

// The bytes of HEAD's top-level .gitattributes, or nothing when any step finds nothing.
std::optional<std::string> head_gitattributes(git_repository* repository) {
    git_object* raw_commit = nullptr;
    if (git_revparse_single(&raw_commit, repository, "HEAD^{commit}") < 0) return std::nullopt;
    ObjectHandle commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, reinterpret_cast<git_commit*>(commit.get())) < 0) return std::nullopt;
    TreeHandle tree(raw_tree);
    const git_tree_entry* entry = git_tree_entry_byname(tree.get(), ".gitattributes");
    if (entry == nullptr || git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return std::nullopt;
    git_blob* raw_blob = nullptr;
    if (git_blob_lookup(&raw_blob, repository, git_tree_entry_id(entry)) < 0) return std::nullopt;
    BlobHandle blob(raw_blob);
    return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                       static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

}  // namespace

shared_contracts::Result<LfsStatus> detect_lfs_status(git_repository* repository) {
    const auto attributes = head_gitattributes(repository);
    git_error_clear();
    // "filter=lfs" is ASCII, so looking for it in the raw bytes equals looking in the decoded text.
    if (!attributes || attributes->find("filter=lfs") == std::string::npos) return LfsStatus::NotUsed;
    const ConfigHandle config = config::config_snapshot(repository);
    if (!config) return std::unexpected(shared_contracts::BackendError::generic("Failed to read the repository configuration"));
    const bool configured = config_has(config.get(), "filter.lfs.smudge") || config_has(config.get(), "filter.lfs.clean");
    return configured ? LfsStatus::Active : LfsStatus::Misconfigured;
}

}  // namespace git_logic::filters
