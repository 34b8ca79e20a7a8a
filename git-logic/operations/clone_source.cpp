#include "git_logic/operations/clone_source.hpp"

#include <git2.h>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "git_logic/repository/libgit2_runtime.hpp"

namespace git_logic::operations {
namespace fs = std::filesystem;

namespace {

struct RepositoryDeleter {
    void operator()(git_repository* r) const { git_repository_free(r); }
};

// A plain path names a folder; a URL with a scheme, or scp-like "host:path" (a colon before any
// slash), does not.
bool is_plain_local_path(std::string_view url) {
    if (url.empty() || url.starts_with("file://")) return false;
    const auto colon = url.find(':');
    return colon == std::string_view::npos || url.find('/') < colon;
}

}  // namespace

std::optional<std::string> local_clone_source_refusal(std::string_view url) {
    if (!is_plain_local_path(url)) return std::nullopt;
    repository::ensure_libgit2();
    git_repository* raw = nullptr;
    const std::string path(url);
    if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) {
        git_error_clear();
        return std::nullopt;  // the clone itself tells what is there
    }
    std::unique_ptr<git_repository, RepositoryDeleter> source(raw);
    // git names the Git directory as it found it, without a trailing separator.
    fs::path common{git_repository_commondir(source.get())};
    if (!common.has_filename()) common = common.parent_path();
    const fs::path objects = common / "objects";
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(objects, ec)))
        return fmt::format("failed to start iterator over '{}': Not a directory", objects.string());
    // Every entry below, as git's copy walks them: a link anywhere is refused.
    for (auto it = fs::recursive_directory_iterator(objects, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink(ec))
            return fmt::format("symlink '{}' exists, refusing to clone with --local",
                               it->path().lexically_relative(objects).string());
    }
    return std::nullopt;
}

}  // namespace git_logic::operations
