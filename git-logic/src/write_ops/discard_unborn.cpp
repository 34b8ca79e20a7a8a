#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/write_ops/discard.hpp"
#include "git_logic/write_ops/tree_from_intents_tree.hpp"
#include "git_logic/write_ops/write_ops_log.hpp"

namespace git_logic::write_ops {
namespace {

using read_ops::IndexHandle;

namespace fs = std::filesystem;
using shared_contracts::BackendError;
using shared_contracts::Result;

BackendError git_failure(int rc, std::string_view context) {
    return shared_contracts::with_context(context, shared_contracts::git_error_to_string(rc));
}

// True when every directory on the way from the working directory to the path's last
// component is a real directory, so removing the path touches nothing outside the tree.
bool reached_without_links(const fs::path& workdir, std::span<const std::string_view> components) {
    fs::path current = workdir;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        current /= std::string(components[i]);
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

Result<void> remove_from_workdir(const fs::path& workdir, const std::string& path) {
    const std::vector<std::string_view> components = split_tree_path(path);
    if (components.empty()) return {};
    if (!reached_without_links(workdir, components)) {
        write_ops_logger().warn("Skipping '{}': it is not reached through directories of the working tree", path);
        return {};
    }
    fs::path full = workdir;
    for (const auto& component : components) full /= std::string(component);

    std::error_code ec;
    const fs::file_status status = fs::symlink_status(full, ec);
    if (ec || !fs::exists(status)) return {};
    if (fs::is_directory(status)) {
        // remove_all removes symbolic links met inside as links and never enters them.
        fs::remove_all(full, ec);
        return shared_contracts::map_io_error_with_context(ec, fmt::format("Failed to remove directory '{}'", path));
    }
    fs::remove(full, ec);
    return shared_contracts::map_io_error_with_context(ec, fmt::format("Failed to remove file '{}'", path));
}

}  // namespace

Result<void> discard_on_unborn_branch(git_repository* repository, std::span<const std::string> paths) {
    write_ops_logger().info("Unborn branch detected - deleting {} files from working directory", paths.size());
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) return std::unexpected(BackendError::generic("Repository has no working directory"));
    const fs::path root(workdir);
    for (const std::string& path : paths) {
        if (auto removed = remove_from_workdir(root, path); !removed) return removed;
    }

    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, repository); rc < 0) {
        return std::unexpected(git_failure(rc, "Failed to get repository index"));
    }
    IndexHandle index(raw_index);
    for (const std::string& path : paths) {
        if (git_index_remove_bypath(index.get(), path.c_str()) < 0) git_error_clear();
        // A directory path takes the entries below it along.
        if (git_index_remove_directory(index.get(), path.c_str(), 0) < 0) git_error_clear();
    }
    if (const int rc = git_index_write(index.get()); rc < 0) {
        return std::unexpected(git_failure(rc, "Failed to write index to disk"));
    }
    write_ops_logger().info("Discarded {} paths (unborn branch)", paths.size());
    return {};
}

}  // namespace git_logic::write_ops
