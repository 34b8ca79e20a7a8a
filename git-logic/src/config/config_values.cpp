/*
 * Reads typed values out of a libgit2 configuration and turns failures into an absent value, false
 * or a fallback. A repository is first made into a snapshot handle, whose raw pointer then goes to
 * the readers; these accept null, so a failed snapshot needs no check of its own. Failing libgit2
 * calls are followed by clearing the library's error, so a missing key leaves no stale message
 * behind.
 */
#include "git_logic/config/config_values.hpp"

#include <git2/buffer.h>
#include <git2/config.h>
#include <git2/errors.h>
#include <git2/repository.h>

namespace git_logic::config {

using repository::ConfigHandle;

ConfigHandle config_snapshot(git_repository* repository) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        git_error_clear();
        return ConfigHandle(nullptr);
    }
    return ConfigHandle(raw);
}

std::optional<bool> config_bool(git_config* config, const char* name) {
    if (config == nullptr) return std::nullopt;
    int value = 0;
    if (git_config_get_bool(&value, config, name) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return value != 0;
}

// A value that is set but cannot be read as a boolean gives the fallback too, just like a missing
// key.
bool config_bool(git_config* config, const char* name, bool fallback) {
    return config_bool(config, name).value_or(fallback);
}

std::optional<std::int64_t> config_int64(git_config* config, const char* name) {
    if (config == nullptr) return std::nullopt;
    std::int64_t value = 0;
    if (git_config_get_int64(&value, config, name) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return value;
}

namespace {

// A value libgit2 reads into a buffer (as a string, or as a path).
std::optional<std::string> buffered_value(git_config* config, const char* name,
                                          int (*read)(git_buf*, const git_config*, const char*)) {
    if (config == nullptr) return std::nullopt;
    git_buf buf = GIT_BUF_INIT;
    if (read(&buf, config, name) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    // Copied by length before the buffer is disposed, because disposing frees the memory `ptr`
    // points to.
    std::string value(buf.ptr, buf.size);
    git_buf_dispose(&buf);
    return value;
}

}  // namespace

std::optional<std::string> config_string(git_config* config, const char* name) {
    return buffered_value(config, name, git_config_get_string_buf);
}

std::optional<std::string> config_path(git_config* config, const char* name) {
    return buffered_value(config, name, git_config_get_path);
}

bool config_has(git_config* config, const char* name) {
    if (config == nullptr) return false;
    git_config_entry* entry = nullptr;
    if (git_config_get_entry(&entry, config, name) < 0) {
        git_error_clear();
        return false;
    }
    // Only the entry's existence matters, but the lookup hands over ownership, so it must still be
    // freed.
    git_config_entry_free(entry);
    return true;
}

// Takes a new snapshot on each call, so later changes to the configuration are seen.
bool config_flag(git_repository* repository, const char* name, bool fallback) {
    const ConfigHandle config = config_snapshot(repository);
    return config_bool(config.get(), name, fallback);
}

}  // namespace git_logic::config
