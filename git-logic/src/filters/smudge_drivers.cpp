#include "git_logic/filters/smudge_drivers.hpp"

#include <fmt/format.h>

#include "git_logic/config/config_values.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::filters {

using shared_contracts::BackendError;
using shared_contracts::Result;

SmudgeDrivers::SmudgeDrivers(git_repository* repository) : repository_(repository) {
    const char* workdir = git_repository_workdir(repository);
    folder_ = workdir != nullptr ? workdir : git_repository_path(repository);
}
SmudgeDrivers::SmudgeDrivers(SmudgeDrivers&&) noexcept = default;
SmudgeDrivers& SmudgeDrivers::operator=(SmudgeDrivers&&) noexcept = default;
SmudgeDrivers::~SmudgeDrivers() = default;

SmudgeDrivers::Driver& SmudgeDrivers::driver(const std::string& name) {
    if (const auto it = drivers_.find(name); it != drivers_.end()) return it->second;
    Driver& d = drivers_[name];
    const repository::ConfigHandle config = config::config_snapshot(repository_);
    if (!config) return d;
    d.settings = filters::read_filter_driver(config.get(), name);
    return d;
}

Result<std::optional<std::string>> SmudgeDrivers::smudge(const std::string& name, std::string_view path,
                                                         std::string_view content) {
    Driver& d = driver(name);
    const filters::FilterDriverSettings& settings = d.settings;
    if (!settings.any) return std::optional<std::string>{};
    std::optional<std::string> smudged;
    if (!settings.process.empty()) {
        if (!d.started) {
            d.started = true;
            d.running = filters::FilterProcess::start(settings.process, folder_);
        }
        if (d.running) smudged = d.running->filter("smudge", path, content);
    } else if (!settings.smudge.empty()) {
        smudged = filters::run_filter_command(filters::expand_filter_command(settings.smudge, path), folder_,
                                                 content);
    }
    if (!smudged && settings.required)
        return std::unexpected(BackendError::generic(fmt::format("{}: smudge filter {} failed", path, name)));
    return smudged;
}

}  // namespace git_logic::filters
