#include "git_logic/filters/smudge_drivers.hpp"

#include <fmt/format.h>

namespace git_logic::filters {

using shared_contracts::BackendError;
using shared_contracts::Result;

SmudgeDrivers::SmudgeDrivers(git_repository* repository) : repository_(repository) {
    const std::string folder = filter_folder(repository);
    processes_ = FilterProcesses::of_folder(folder);
    if (!processes_) processes_ = std::make_shared<FilterProcesses>(folder);
}
SmudgeDrivers::SmudgeDrivers(SmudgeDrivers&&) noexcept = default;
SmudgeDrivers& SmudgeDrivers::operator=(SmudgeDrivers&&) noexcept = default;
SmudgeDrivers::~SmudgeDrivers() = default;

Result<std::optional<std::string>> SmudgeDrivers::smudge(const std::string& name, std::string_view path,
                                                         std::string_view content) {
    const FilterDriverSettings settings = processes_->driver(repository_, name);
    if (!settings.any) return std::optional<std::string>{};
    std::optional<std::string> smudged;
    if (!settings.process.empty()) {
        smudged = processes_->filter(settings.process, "smudge", path, content);
    } else if (!settings.smudge.empty()) {
        smudged = run_filter_command(expand_filter_command(settings.smudge, path), processes_->folder(), content);
    }
    if (!smudged && settings.required)
        return std::unexpected(BackendError::generic(fmt::format("{}: smudge filter {} failed", path, name)));
    return smudged;
}

}  // namespace git_logic::filters
