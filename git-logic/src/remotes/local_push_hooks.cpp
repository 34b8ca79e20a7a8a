/*
 * Decides whether a URL names a place on this computer and whether a push there must be refused
 * because of its hooks. The refusal turns the URL into a path, opens the repository, finds its
 * hooks folder and tests each receive hook for an executable file; a step that finds nothing ends
 * it with no refusal. The path test is also what chooses the local fetch transport.
 */
#include "git_logic/remotes/local_push_hooks.hpp"

#include <fmt/format.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "git_logic/config/config_values.hpp"
#include "git_logic/objects/object_readers.hpp"

namespace git_logic::remotes {

namespace {

namespace fs = std::filesystem;

// The hooks git's receive-pack runs in the receiving repository.
constexpr const char* kReceiveHooks[] = {"pre-receive", "update",      "proc-receive",         "post-receive",
                                         "post-update", "push-to-checkout", "reference-transaction"};

// The -1 marks a character that is no hex digit; percent_decoded tests for it before it uses the
// value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%20" and the like decoded, as libgit2 reads the path of a file:// URL.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // %20 gives 2 * 16 + 0 = 32, a space. A % without two hex digits after it, as in 50% or
        // %zz, is kept as it stands.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_directory(const std::string& path) {
    // stat follows symbolic links, so a link to a folder counts as a folder.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A hook file that the current user can't execute doesn't count.
bool is_executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> local_push_target(std::string_view url) {
    // libgit2's order: a file:// URL, then any other URL with a scheme, then an existing
    // folder (before the short SSH form host:path).
    if (url.starts_with("file://")) return percent_decoded(url.substr(7));
    if (url.find("://") != std::string_view::npos) return std::nullopt;
    std::string path(url);
    // An existing folder wins even when its name looks like host:path. Whether it holds a
    // repository is not tested here.
    if (!path.empty() && is_directory(path)) return path;
    return std::nullopt;
}

std::vector<std::string> active_receive_hooks(const std::string& path) {
    git_repository* raw = nullptr;
    if (objects::open_repository_with_readers(&raw, path.c_str()) < 0) {
        git_error_clear();
        return {};
    }
    std::unique_ptr<git_repository, decltype(&git_repository_free)> repo(raw, git_repository_free);

    // core.hooksPath (relative to the Git folder, where receive hooks run), else <common>/hooks.
    fs::path hooks = fs::path(git_repository_commondir(repo.get())) / "hooks";
    if (const auto value = config::config_path(config::config_snapshot(repo.get()).get(), "core.hooksPath")) {
        const fs::path configured(*value);
        // A core.hooksPath of my-hooks in the bare repository /srv/a.git gives
        // /srv/a.git/my-hooks.
        hooks = configured.is_absolute() ? configured : fs::path(git_repository_path(repo.get())) / configured;
    }

    std::vector<std::string> active;
    // The order of kReceiveHooks is also the order in which the refusal message names the hooks.
    for (const char* name : kReceiveHooks)
        if (is_executable_file(hooks / name)) active.emplace_back(name);
    return active;
}

std::optional<std::string> local_push_hooks_refusal(std::string_view url) {
    const auto target = local_push_target(url);
    if (!target) return std::nullopt;
    const auto hooks = active_receive_hooks(*target);
    // Also the case when the repository could not be opened: that is no reason for a refusal here.
    if (hooks.empty()) return std::nullopt;
    return fmt::format(
        "The repository at {} has hooks that a push must run ({}), and a push to a repository on this computer is "
        "written without running them. Push with git instead, or through a server (ssh or http).",
        *target, fmt::join(hooks, ", "));
}

}  // namespace git_logic::remotes
