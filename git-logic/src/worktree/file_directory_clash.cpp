#include "git_logic/worktree/file_directory_clash.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/write_ops_log.hpp"

namespace git_logic::worktree {

using repository::write_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

// The side's non-folder entry at `path`, as an index entry; nothing for a folder or no entry.
std::optional<git_index_entry> file_entry(const git_tree* tree, const std::string& path) {
    const auto entry = repository::tree_entry_at(tree, path.c_str());
    if (!entry || entry->is_folder()) return std::nullopt;
    git_index_entry out{};
    out.mode = static_cast<std::uint32_t>(entry->mode);
    out.id = entry->id;
    return out;
}

}  // namespace

Result<bool> mark_file_directory_clashes(git_index* merged, const git_tree* ancestor, const git_tree* ours,
                                         const git_tree* theirs, const ClashLabels* move_aside) {
    const std::size_t count = git_index_entrycount(merged);
    std::unordered_set<std::string_view> folders;
    // The folders of what the result holds: its merged files and the sides of its conflicts (an
    // ancestor alone, a file both sides deleted, holds no folder).
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(merged, i);
        if (git_index_entry_stage(entry) == 1) continue;
        const std::string_view path(entry->path);
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
            folders.insert(path.substr(0, slash));
    }
    std::vector<git_index_entry> clashes;  // copies of the stage-0 files; paths owned below
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(merged, i);
        if (git_index_entry_stage(entry) != 0 || !folders.contains(entry->path)) continue;
        clashes.push_back(*entry);
        paths.emplace_back(entry->path);
    }
    for (std::size_t i = 0; i < clashes.size(); ++i) {
        const std::string& path = paths[i];
        auto base = file_entry(ancestor, path);
        auto mine = file_entry(ours, path);
        auto other = file_entry(theirs, path);
        // A file no side holds as such (the merge made it) is kept as ours.
        if (!mine && !other) {
            mine = clashes[i];
            mine->flags = 0;
        }
        std::string conflict_path = path;
        if (move_aside != nullptr) {
            conflict_path += "~" + (other ? move_aside->theirs_label : move_aside->ours_label);
            if (const int rc = git_index_remove(merged, path.c_str(), 0); rc < 0)
                return std::unexpected(shared_contracts::with_context("Failed to record a file/directory conflict",
                                                                      shared_contracts::git_error_to_string(rc)));
        }
        for (auto* side : {&base, &mine, &other})
            if (*side) (*side)->path = conflict_path.c_str();
        if (const int rc = git_index_conflict_add(merged, base ? &*base : nullptr, mine ? &*mine : nullptr,
                                                  other ? &*other : nullptr);
            rc < 0)
            return std::unexpected(
                shared_contracts::with_context("Failed to record a file/directory conflict",
                                               shared_contracts::git_error_to_string(rc)));
        write_ops_logger().info("CONFLICT (file/directory): '{}' is a file on one side and a folder on the other",
                                path);
    }
    return !clashes.empty();
}

}  // namespace git_logic::worktree
