/*
 * Refuses an update that would put a file where a folder stands while that folder holds files git
 * neither tracks nor ignores. The tree changes are first reduced to the folders concerned; each
 * one that opens on disk is then walked until the first file worth keeping. The folders with such
 * a file are named together in one error, and finding none is success. The check only reads, so it
 * has to run before the update removes or writes anything.
 */
#include "git_logic/worktree/folder_replaced_by_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "git_logic/commits/tree_from_intents_workdir.hpp"
#include "git_logic/config/config_values.hpp"
#include "git_logic/rules/ignore_rules.hpp"
#include "git_logic/worktree/nested_repository.hpp"
#include "git_logic/worktree/path_obstacles.hpp"

namespace git_logic::worktree {

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

// A symbolic link or a plain file in a folder's place fails to open, so the walk does not leave
// the working tree through it.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folders of the old tree where the new one puts a file: a removed path below a written one.
std::vector<std::string> replaced_folders(std::span<const worktree::TreeChange> changes) {
    std::vector<std::string> folders;
    // Most checkouts remove no path below another: nothing more to look at then.
    const auto removes_below = [](const worktree::TreeChange& c) { return c.new_mode == 0 && c.path.find('/') != std::string::npos; };
    if (std::none_of(changes.begin(), changes.end(), removes_below)) return folders;
    std::unordered_set<std::string_view> written;
    for (const worktree::TreeChange& change : changes)
        if (change.new_mode != 0) written.insert(change.path);
    if (written.empty()) return folders;
    for (const worktree::TreeChange& change : changes) {
        if (change.new_mode != 0 || change.old_mode == 0) continue;
        const std::string_view path = change.path;
        // Prefixes go from the shortest: "a/b/c.txt" is tried as "a", then as "a/b". The first one
        // written as a file settles it, since deeper folders lie inside that one.
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            const std::string_view folder = path.substr(0, slash);
            if (!written.contains(folder)) continue;
            // Only the last folder is compared, so a folder is listed once when the removals below
            // it follow one another in `changes`.
            if (folders.empty() || folders.back() != folder) folders.emplace_back(folder);
            break;
        }
    }
    return folders;
}

struct Walk {
    git_index* index;
    rules::IgnoreLookup& ignored;

    // Whether the open folder `dir` (at `rel`) holds a file that is neither tracked nor ignored by
    // a ".gitignore". A nested repository inside is left to the writer, which keeps it whole.
    bool holds_a_file_to_keep(int dir, const std::string& rel) {
        // closedir closes the descriptor its stream was given, so the stream gets a duplicate and
        // `dir` stays open for the calls below and for its owner.
        UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        // A folder that cannot be opened for reading counts as holding a file to keep: the update
        // is refused rather than risk losing one.
        if (!copy) return true;
        DIR* stream = ::fdopendir(copy.get());
        if (stream == nullptr) return true;
        copy.release();  // the stream's now
        bool found = false;
        while (!found) {
            const dirent* entry = ::readdir(stream);
            if (entry == nullptr) break;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            const std::string path = rel + "/" + std::string(name);
            struct stat st {};
            if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                // An ignored folder is skipped whole, without looking at what is in it.
                if (is_nested_repository(dir, entry->d_name) || ignored.excluded(path, true))
                    continue;
                const UniqueFd below(::openat(dir, entry->d_name, kFolderFlags));
                found = !below || holds_a_file_to_keep(below.get(), path);
                continue;
            }
            if (git_index_get_bypath(index, path.c_str(), 0) != nullptr) continue;
            found = !ignored.excluded(path, false);
        }
        ::closedir(stream);
        return found;
    }
};

}  // namespace

Result<void> check_folders_replaced_by_files(git_repository* repository, git_index* index,
                                             std::span<const worktree::TreeChange> changes) {
    const std::vector<std::string> folders = replaced_folders(changes);
    if (folders.empty()) return {};
    auto root = open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    // Only the ".gitignore" files: what git's check of a folder to be replaced reads.
    rules::IgnoreLookup ignored(rules::IgnoreRules({}, {}, config::config_flag(repository, "core.ignorecase", false)),
                                git_repository_workdir(repository));
    Walk walk{index, ignored};
    std::string kept;
    for (const std::string& folder : folders) {
        auto parent = open_path_parent(root->get(), folder);
        if (!parent) continue;
        const UniqueFd dir(::openat(parent->dir.get(), parent->leaf.c_str(), kFolderFlags));
        // A path that does not open as a folder, because it is gone or is a link for instance, is
        // passed over here; only a failure to open inside the walk counts as a file to keep.
        if (!dir || !walk.holds_a_file_to_keep(dir.get(), folder)) continue;
        kept += fmt::format("{}{}", kept.empty() ? "" : ", ", folder);
    }
    if (kept.empty()) return {};
    return std::unexpected(BackendError::generic(
        fmt::format("Updating the following directories would lose untracked files in them: {}", kept)));
}

}  // namespace git_logic::worktree
