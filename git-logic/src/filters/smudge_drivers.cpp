#include "git_logic/filters/smudge_drivers.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "git_logic/repository/write_ops_log.hpp"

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
                                                         std::string_view content, const CheckoutMetadata& checkout,
                                                         std::string_view blob_hex) {
    const FilterDriverSettings settings = processes_->driver(repository_, name);
    if (!settings.any) return std::optional<std::string>{};
    FilterResult smudged;
    if (!settings.process.empty()) {
        smudged = processes_->filter(settings.process, "smudge", path, content, checkout, blob_hex);
    } else if (!settings.smudge.empty()) {
        smudged = processes_->run(expand_filter_command(settings.smudge, path), path, content);
    }
    if (smudged.cancelled)
        return std::unexpected(BackendError::generic(
            fmt::format("The operation was cancelled while the smudge filter {} worked on '{}'", name, path)));
    if (smudged.content) return std::move(smudged.content);
    // git's words: the reason first, as its own line, then the file's failure.
    if (!smudged.problem.empty()) repository::write_ops_logger().warn("{}", smudged.problem);
    if (settings.required)
        return std::unexpected(BackendError::generic(fmt::format("{}: smudge filter {} failed", path, name)));
    if (!smudged.problem.empty())
        repository::write_ops_logger().warn("{}: smudge filter {} failed, written as stored", path, name);
    return std::optional<std::string>{};
}

}  // namespace git_logic::filters
