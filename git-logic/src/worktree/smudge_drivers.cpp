/*
 * Runs a file's content through the smudge side of a named filter driver from the Git config. Each
 * driver's settings are read on first use and kept in drivers_, together with its long-running
 * process if it has one, so later files reuse both. The repository pointer is borrowed and has to
 * outlive the object's use.
 */
#include "git_logic/worktree/smudge_drivers.hpp"

#include <fmt/format.h>

#include "git_logic/config_search_paths.hpp"
#include "git_logic/gix_status/filter_command.hpp"
#include "git_logic/read_ops/git_handles.hpp"

namespace git_logic::worktree {

using shared_contracts::BackendError;
using shared_contracts::Result;

// Filter commands run in folder_, which falls back to the Git directory for a bare repository.
SmudgeDrivers::SmudgeDrivers(git_repository* repository) : repository_(repository) {
    const char* workdir = git_repository_workdir(repository);
    folder_ = workdir != nullptr ? workdir : git_repository_path(repository);
}
SmudgeDrivers::SmudgeDrivers(SmudgeDrivers&&) noexcept = default;
SmudgeDrivers& SmudgeDrivers::operator=(SmudgeDrivers&&) noexcept = default;
SmudgeDrivers::~SmudgeDrivers() = default;

SmudgeDrivers::Driver& SmudgeDrivers::driver(const std::string& name) {
    if (const auto it = drivers_.find(name); it != drivers_.end()) return it->second;
    // The entry is inserted before the config is read, so a name is looked up once even if the
    // snapshot fails. Later config changes are not seen by this object.
    Driver& d = drivers_[name];
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository_) < 0) {
        git_error_clear();
        return d;
    }
    const read_ops::ConfigHandle config(raw);
    const std::string prefix = "filter." + name + ".";
    const auto smudge = config_string(config.get(), (prefix + "smudge").c_str());
    const auto process = config_string(config.get(), (prefix + "process").c_str());
    const auto clean = config_string(config.get(), (prefix + "clean").c_str());
    const auto required = config_string(config.get(), (prefix + "required").c_str());
    d.exists = smudge || process || clean || required;
    d.smudge = smudge.value_or("");
    d.process = process.value_or("");
    // Stays 0 when the value is missing or not a boolean, which makes the filter optional.
    int flag = 0;
    if (required) {
        if (git_config_get_bool(&flag, config.get(), (prefix + "required").c_str()) < 0) git_error_clear();
    }
    d.required = flag != 0;
    return d;
}

// An empty optional means no filtered content: the driver is not configured, or an optional one
// gave no result. Only a required driver turns that into an error.
Result<std::optional<std::string>> SmudgeDrivers::smudge(const std::string& name, std::string_view path,
                                                         std::string_view content) {
    Driver& d = driver(name);
    if (!d.exists) return std::optional<std::string>{};
    std::optional<std::string> smudged;
    // A configured process wins over the smudge command, and its failure does not fall back to
    // that command.
    if (!d.process.empty()) {
        if (!d.started) {
            // Set before the start, so a process that fails to start is not tried again for every
            // file.
            d.started = true;
            d.running = gix_status::FilterProcess::start(d.process, folder_);
        }
        if (d.running) smudged = d.running->filter("smudge", path, content);
    } else if (!d.smudge.empty()) {
        smudged = gix_status::run_filter_command(gix_status::expand_filter_command(d.smudge, path), folder_, content);
    }
    if (!smudged && d.required)
        return std::unexpected(BackendError::generic(fmt::format("{}: smudge filter {} failed", path, name)));
    return smudged;
}

}  // namespace git_logic::worktree
