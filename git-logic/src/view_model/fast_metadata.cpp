/*
 * Opens the repository at a path and gathers into one FastMetadata where HEAD points, the
 * repository state, conflict metadata, the LFS status and whether a remote is configured. HEAD is
 * read first because an unborn branch changes two later steps: its name comes from the HEAD file's
 * text, and conflict metadata keeps its default. Failing to open the repository or to read HEAD
 * ends the call with an error.
 */
#include "git_logic/view_model/fast_metadata.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "git_logic/filters/lfs_status.hpp"
#include "git_logic/remotes/remote_config.hpp"
#include "git_logic/repository/duration_format.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/repository/read_ops_log.hpp"
#include "git_logic/repository/repository_state.hpp"
#include "git_logic/repository/text_encoding.hpp"
#include "git_logic/sequencer/conflict_metadata_on_disk.hpp"

namespace git_logic::view_model {

using repository::open_repository;
using repository::read_ops_logger;
using repository::format_duration_debug;
using repository::map_repository_state;
using repository::normalize_path_separators;
using repository::ReferenceHandle;
using repository::utf8_or_none;

using sequencer::compute_conflict_metadata_on_disk;

using remotes::RemoteConfig;
using remotes::RemoteSettings;
using remotes::read_remote_config;

using filters::detect_lfs_status;
namespace {

namespace head = shared_contracts::head_state;
using shared_contracts::BackendError;
using shared_contracts::ObjectId;

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// The branch an unborn HEAD names: the HEAD file's "ref: " target, else refs/heads/main.
std::string unborn_branch_ref(git_repository* repository) {
    // The git directory of a linked worktree is its own, so this reads that worktree's HEAD. A
    // file that cannot be opened leaves the text empty and leads to the fallback name.
    std::ifstream file(std::filesystem::path(git_repository_path(repository)) / "HEAD", std::ios::binary);
    std::ostringstream content;
    if (file) content << file.rdbuf();
    std::string text = std::move(content).str();
    const auto first = text.find_first_not_of(kWhitespace);
    // Trimming turns "ref: refs/heads/dev\n" into "ref: refs/heads/dev", and dropping the first 5
    // characters then gives "refs/heads/dev". Text that is all whitespace is handled apart, since
    // substr would throw when given npos as its start.
    text = first == std::string::npos ? std::string{} : text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
    if (text.starts_with("ref: ")) return text.substr(5);
    return "refs/heads/main";
}

// Whether any remote is configured: an entry "remote.<name>.url" or "remote.<name>.pushurl", the
// entries git_remote_list finds (read without its pattern match, which keeps memory in libgit2
// 1.5; this runs at every refresh of the repository state).
bool has_any_remote(git_repository* repository) {
    const RemoteConfig config = read_remote_config(*repository);
    return std::any_of(config.remotes.begin(), config.remotes.end(),
                       [](const RemoteSettings& r) { return !r.urls.empty() || !r.pushurls.empty(); });
}

shared_contracts::LfsStatus lfs_status_or_not_used(git_repository* repository) {
    // A detection error becomes NotUsed, so it cannot fail the whole metadata read.
    return detect_lfs_status(repository).value_or(shared_contracts::LfsStatus::NotUsed);
}

}  // namespace

shared_contracts::Result<FastMetadata> compute_fast_metadata(std::string_view path) {
    const auto start = std::chrono::steady_clock::now();
    auto opened = open_repository(path);
    if (!opened) return std::unexpected(BackendError::git(opened.error().text()));
    git_repository* repository = opened->get();

    FastMetadata result;
    result.repository_path = normalize_path_separators(path);

    git_reference* raw_head = nullptr;
    const int rc = git_repository_head(&raw_head, repository);
    ReferenceHandle head_ref(raw_head);
    // GIT_EUNBORNBRANCH is itself negative, so it has to be exempted from the error test below. In
    // that case head_ref holds null and must not be read.
    const bool unborn = rc == GIT_EUNBORNBRANCH;
    if (rc < 0 && !unborn) return std::unexpected(BackendError::from_git_error(rc));

    if (unborn) {
        // An unborn HEAD is an ordinary result here, so libgit2's stored error is dropped before
        // it can colour a later message.
        git_error_clear();
        result.workspace_head = head::AttachedBranch{unborn_branch_ref(repository), std::nullopt};
    } else {
        // The target is null for a symbolic reference; workspace_head then keeps its default
        // value.
        const git_oid* target = git_reference_target(head_ref.get());
        const auto head_oid = target ? std::optional(ObjectId::from_git_oid(*target)) : std::nullopt;
        if (git_reference_is_branch(head_ref.get())) {
            auto name = utf8_or_none(git_reference_name(head_ref.get()));
            if (head_oid) result.workspace_head = head::AttachedBranch{name.value_or("refs/heads/HEAD"), head_oid};
        } else if (head_oid) {
            result.workspace_head = head::DetachedHead{head_oid};
        }
    }

    result.git_repo_state = map_repository_state(repository);
    if (!unborn) result.conflict_metadata_on_disk = compute_conflict_metadata_on_disk(repository);
    result.lfs_status = lfs_status_or_not_used(repository);
    result.has_remotes = has_any_remote(repository);

    read_ops_logger().debug("[Performance] build_view_model (fast metadata) completed in {}",
                            format_duration_debug(std::chrono::steady_clock::now() - start));
    return result;
}

}  // namespace git_logic::view_model
