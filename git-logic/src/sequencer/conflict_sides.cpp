/*
 * Small helpers that describe the sides of a conflict: its type from the stages present, the size
 * of a side's file, the text for conflict markers, and whether a path is a submodule. They keep no
 * state; the size and submodule checks read the repository, while the others work on their
 * arguments alone.
 */
#include "git_logic/sequencer/conflict_sides.hpp"

#include <fmt/format.h>

#include <limits>

#include "git_logic/filters/lfs_pointer.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"

namespace git_logic::sequencer {

namespace ct = shared_contracts::conflict_type;

// Without an ancestor only the two-sided case has a type of its own; a lone side, or no stage at
// all, keeps its three flags in Unclassified.
shared_contracts::ConflictType conflict_type_from_stages(bool has_ancestor, bool has_ours, bool has_theirs) {
    if (has_ancestor && has_ours && has_theirs) return ct::ModifyModify{};
    if (has_ancestor && has_ours && !has_theirs) return ct::ModifyDelete{};
    if (has_ancestor && !has_ours && has_theirs) return ct::DeleteModify{};
    if (has_ancestor && !has_ours && !has_theirs) return ct::DeleteDelete{};
    if (!has_ancestor && has_ours && has_theirs) return ct::AddAdd{};
    return ct::Unclassified{has_ancestor, has_ours, has_theirs};
}

shared_contracts::Result<std::optional<std::uint32_t>> side_size_bytes(
    git_repository* repository, const std::optional<shared_contracts::ObjectId>& blob_id) {
    // No value means the size is unknown, which differs from an error: it covers an absent side, a
    // blob that isn't found and a size too large for the result.
    if (!blob_id) return std::nullopt;
    auto found = repository::find_blob(repository, blob_id->to_git_oid());
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    const repository::BlobHandle& blob = **found;
    const auto size = static_cast<std::uint64_t>(git_blob_rawsize(blob.get()));
    std::uint64_t reported = size;
    // Only small blobs are parsed as LFS pointers. If one names a size of 5000000, that is
    // reported instead of the pointer's own few bytes.
    if (size < filters::kLfsPointerMaxSize) {
        const std::string_view content(static_cast<const char*>(git_blob_rawcontent(blob.get())), size);
        if (auto pointer = filters::parse_lfs_pointer(content)) reported = pointer->size;
    }
    // Sizes above 4294967295 give no value, as the cast below would wrap them.
    if (reported > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(reported);
}

std::string commit_marker_label(const shared_contracts::CachedCommit& commit) {
    std::string_view title = commit.title;
    // Only the first line goes in, since a marker label must fit on one line.
    if (const auto nl = title.find('\n'); nl != std::string_view::npos) title = title.substr(0, nl);
    return fmt::format("{} ({})", commit.id.short_hex(), title);
}

ReplayMarkerLabels replay_marker_labels(const shared_contracts::CachedCommit& replayed, bool has_parent) {
    std::string theirs = commit_marker_label(replayed);
    // For a commit labelled "<short id> (Fix bug)" the ancestor reads "parent of <short id> (Fix
    // bug)"; a root commit has no parent to name.
    std::string ancestor = has_parent ? "parent of " + theirs : std::string("(empty tree)");
    return {std::move(ancestor), std::move(theirs)};
}

bool path_is_submodule(git_repository* repository, std::string_view path) {
    const std::string p(path);
    // The null output asks only whether the submodule exists, so there is no handle to free. Any
    // failure counts as no, and its error is cleared.
    const int rc = git_submodule_lookup(nullptr, repository, p.c_str());
    if (rc < 0) git_error_clear();
    return rc == 0;
}

}  // namespace git_logic::sequencer
