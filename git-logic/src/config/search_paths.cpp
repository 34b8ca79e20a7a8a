#include "git_logic/config/search_paths.hpp"

#include "git_logic/config/config_values.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace git_logic::config {
namespace {

using shared_contracts::UniqueFd;

namespace fs = std::filesystem;

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// As git reads a boolean variable: true, yes, on or a number other than 0 are true; anything
// else (false, no, off, empty, 0) is false.
bool environment_flag(const char* name) {
    const auto value = environment(name);
    if (!value || value->empty()) return false;
    std::string lower;
    for (const char c : *value) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "true" || lower == "yes" || lower == "on") return true;
    char* end = nullptr;
    const long number = std::strtol(value->c_str(), &end, 0);
    return end != value->c_str() && *end == '\0' && number != 0;
}

// A variable naming no file at all: set but empty, or /dev/null.
bool names_no_file(const std::string& value) { return value.empty() || value == "/dev/null"; }

// A configuration file holding only an include of `target`, its path quoted in git's syntax.
std::string include_of(const fs::path& target) {
    std::string quoted;
    for (const char c : target.string()) {
        switch (c) {
            case '\\': quoted += "\\\\"; break;
            case '"': quoted += "\\\""; break;
            case '\n': quoted += "\\n"; break;
            case '\t': quoted += "\\t"; break;
            default: quoted.push_back(c);
        }
    }
    return "[include]\n\tpath = \"" + quoted + "\"\n";
}

bool write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out.flush());
}

// `folder/name` becomes a link to that file in the first of `defaults` that has it (or would
// hold it, when none has it yet), so the file keeps being read from where it was.
void link_default_file(const fs::path& folder, const char* name, const std::vector<std::string>& defaults) {
    if (defaults.empty()) return;
    fs::path target = fs::path(defaults.front()) / name;
    for (const std::string& dir : defaults) {
        if (::access((fs::path(dir) / name).c_str(), F_OK) == 0) {
            target = fs::path(dir) / name;
            break;
        }
    }
    std::error_code ec;
    fs::create_symlink(target, folder / name, ec);
}

void set_search_path(int level, const std::string& value) {
    if (git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, value.c_str()) < 0) {
        const git_error* e = git_error_last();
        spdlog::warn("The configuration search path could not be set: {}", e ? e->message : "unknown error");
        git_error_clear();
    }
}

// The folder that replaces a level's search path: made under `root`, holding links to the
// non-configuration files of the level's own folders and, where git reads a named file there, a
// configuration file including it. No folder (an empty search path) when `root` could not be made.
std::string level_folder(const std::optional<fs::path>& root, const char* subfolder, int level,
                         std::initializer_list<const char*> kept_files, const char* config_name,
                         const std::optional<std::string>& config_file) {
    if (!root) return "";
    const fs::path folder = *root / subfolder;
    std::error_code ec;
    fs::create_directory(folder, ec);
    if (ec) return "";
    const auto defaults = libgit2_search_path(level);
    for (const char* name : kept_files) link_default_file(folder, name, defaults);
    if (config_file && !names_no_file(*config_file)) {
        const fs::path target = fs::absolute(fs::path(*config_file), ec);
        if (ec || !write_file(folder / config_name, include_of(target)))
            spdlog::warn("The configuration file {} could not be given to libgit2", *config_file);
    }
    return folder.string();
}

// Each process's folder is held by a lock on the folder itself for as long as the process (or a
// child it forked) lives, so a folder nobody holds belongs to a process that ended without
// removing it (killed, or ended by _exit): the next start removes it.
constexpr std::string_view kFolderPrefix = "stravel-git-config-";

void remove_folders_of_ended_processes(const fs::path& parent) {
    DIR* listing = ::opendir(parent.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(kFolderPrefix)) continue;
        const UniqueFd folder(::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) continue;
        struct stat st {};
        if (::fstat(folder.get(), &st) == 0 && st.st_uid == ::geteuid() && ::flock(folder.get(), LOCK_EX | LOCK_NB) == 0) {
            std::error_code ec;
            fs::remove_all(parent / name, ec);
        }
    }
    ::closedir(listing);
}

// A new folder below `parent`, held by the lock left open in `lock`. A folder removed by another
// start's clean-up before it was held is made again.
std::optional<fs::path> make_held_folder(const fs::path& parent, UniqueFd& lock) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string pattern = (parent / (std::string(kFolderPrefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
        UniqueFd folder(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) return std::nullopt;
        struct stat st {};
        // A clean-up that found the folder before it was held holds it while it removes it.
        if (::flock(folder.get(), LOCK_EX) == 0 && ::fstat(folder.get(), &st) == 0 && st.st_nlink > 0) {
            lock = std::move(folder);
            return fs::path(pattern);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> path_setting(git_config* config, const char* key) {
    auto setting = config::config_string(config, key);
    if (!setting) return std::nullopt;
    std::string value = std::move(*setting);
    if (value.empty() || value.front() != '~') return value;
    const std::size_t slash = value.find('/');
    const std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::optional<std::string> home;
    if (user.empty()) {
        home = environment("HOME");
    } else {
        std::vector<char> scratch(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwnam_r(user.c_str(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr)
            home = std::string(found->pw_dir);
    }
    if (!home) return std::nullopt;
    return *home + (slash == std::string::npos ? std::string() : value.substr(slash));
}

std::vector<std::string> libgit2_search_path(int level) {
    std::vector<std::string> dirs;
    git_buf buf = GIT_BUF_INIT;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buf) == 0) {
        std::string_view all(buf.ptr ? buf.ptr : "", buf.size);
        while (!all.empty()) {
            const std::size_t sep = all.find(GIT_PATH_LIST_SEPARATOR);
            if (sep != 0) dirs.emplace_back(all.substr(0, sep));
            all.remove_prefix(sep == std::string_view::npos ? all.size() : sep + 1);
        }
    } else {
        git_error_clear();
    }
    git_buf_dispose(&buf);
    return dirs;
}

std::unique_ptr<ConfigSearchPaths> ConfigSearchPaths::apply_from_environment() {
    const bool no_system = environment_flag("GIT_CONFIG_NOSYSTEM");
    const auto system_file = environment("GIT_CONFIG_SYSTEM");
    const auto global_file = environment("GIT_CONFIG_GLOBAL");
    if (!no_system && !system_file && !global_file) return nullptr;

    // The session's runtime folder where there is one (no cleaner ages files out of it while the
    // program runs), else the temporary folder.
    std::optional<fs::path> root;
    std::error_code ec;
    const auto runtime_dir = environment("XDG_RUNTIME_DIR");
    const fs::path parent = runtime_dir && !runtime_dir->empty() && fs::is_directory(*runtime_dir, ec)
                                ? fs::path(*runtime_dir)
                                : fs::temp_directory_path(ec);
    UniqueFd lock;
    if (!ec) {
        remove_folders_of_ended_processes(parent);
        root = make_held_folder(parent, lock);
    }
    if (!root) spdlog::warn("No folder for the configuration search paths; the overridden levels are left empty");

    if (no_system || system_file) {
        // The system attributes file stays: git reads it whatever these variables say.
        set_search_path(GIT_CONFIG_LEVEL_SYSTEM,
                        level_folder(root, "system", GIT_CONFIG_LEVEL_SYSTEM, {"gitattributes"}, "gitconfig",
                                     no_system ? std::nullopt : system_file));
        set_search_path(GIT_CONFIG_LEVEL_PROGRAMDATA, "");
    }
    if (global_file) {
        // Neither ~/.gitconfig nor the XDG configuration file; the XDG attributes and ignore
        // files stay.
        set_search_path(GIT_CONFIG_LEVEL_XDG,
                        level_folder(root, "xdg", GIT_CONFIG_LEVEL_XDG, {"attributes", "ignore"}, "config", std::nullopt));
        set_search_path(GIT_CONFIG_LEVEL_GLOBAL,
                        level_folder(root, "global", GIT_CONFIG_LEVEL_GLOBAL, {}, ".gitconfig", global_file));
    }
    if (!root) return nullptr;
    return std::unique_ptr<ConfigSearchPaths>(new ConfigSearchPaths(std::move(*root), std::move(lock)));
}

ConfigSearchPaths::~ConfigSearchPaths() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

}  // namespace git_logic::config
