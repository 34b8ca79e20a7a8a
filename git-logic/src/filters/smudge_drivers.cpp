/*
 * Runs blob content through the configured smudge driver on its way to the working tree, at once
 * or, for files a process puts off, later. smudge prefers the driver's process to its one-shot
 * command and returns the output, an error, or nothing, which stands for the content as stored. A
 * delayed file is remembered in delayed_ with its raw content, and finish_delayed hands it to the
 * caller's callback once it arrives. So finish_delayed has to follow the last smudge call that
 * could delay a file.
 */
#include "git_logic/filters/smudge_drivers.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "git_logic/repository/write_ops_log.hpp"

namespace git_logic::filters {

using shared_contracts::BackendError;
using shared_contracts::Result;

// Borrows the filter processes that belong to the handle when there are some, and otherwise makes
// its own. own_ just keeps the latter alive; the other methods go through processes_.
SmudgeDrivers::SmudgeDrivers(git_repository* repository) : repository_(repository) {
    processes_ = FilterProcesses::of_handle(repository);
    if (processes_ == nullptr) {
        own_ = std::make_unique<FilterProcesses>(filter_folder(repository), FilterWaiting{},
                                                 filter_spill_folder(repository));
        processes_ = own_.get();
    }
}
// The object own_ holds stays at its heap address in a move, so the moved processes_ pointer
// remains valid.
SmudgeDrivers::SmudgeDrivers(SmudgeDrivers&&) noexcept = default;
SmudgeDrivers& SmudgeDrivers::operator=(SmudgeDrivers&&) noexcept = default;
SmudgeDrivers::~SmudgeDrivers() = default;

namespace {

BackendError cancelled_smudge(const std::string& name, std::string_view path) {
    return BackendError::generic(fmt::format("The operation was cancelled while the smudge filter {} worked on '{}'", name, path));
}

}  // namespace

Result<std::optional<FilterOutput>> SmudgeDrivers::smudge(const std::string& name, std::string_view path,
                                                         std::string_view content, const CheckoutMetadata& checkout,
                                                         std::string_view blob_hex, bool* delayed) {
    const FilterDriverSettings settings = processes_->driver(repository_, name);
    if (!settings.any) return std::optional<FilterOutput>{};
    FilterResult smudged;
    if (!settings.process.empty()) {
        // The process may delay the file only when the caller gave a place to report it.
        smudged = processes_->filter(settings.process, "smudge", path, content, checkout, blob_hex, delayed != nullptr);
    } else if (!settings.smudge.empty()) {
        smudged = processes_->run(expand_filter_command(settings.smudge, path), path, content);
    }
    if (smudged.delayed && delayed != nullptr) {
        *delayed = true;
        // The content is copied because the file may still have to be written as stored long after
        // this call. A path delayed again replaces its earlier entry.
        delayed_.insert_or_assign(std::string(path), Delayed{name, settings.required, std::string(content)});
        return std::optional<FilterOutput>{};
    }
    // Tested before required, so a cancelled run is an error for an optional driver too.
    if (smudged.cancelled) return std::unexpected(cancelled_smudge(name, path));
    if (smudged.content) return std::move(smudged.content);
    // git's words: the reason first, as its own line, then the file's failure.
    if (!smudged.problem.empty()) repository::write_ops_logger().warn("{}", smudged.problem);
    // Output too large to hold is told with the file's failure: it is the user's to mend.
    if (settings.required)
        return std::unexpected(BackendError::generic(smudged.too_large ? fmt::format("{}: smudge filter {} failed: {}", path, name, smudged.problem)
                                                                      : fmt::format("{}: smudge filter {} failed", path, name)));
    if (!smudged.problem.empty())
        repository::write_ops_logger().warn("{}: smudge filter {} failed, written as stored", path, name);
    // An optional driver's failure is no error: the empty result tells the caller to use the
    // stored content.
    return std::optional<FilterOutput>{};
}

Result<void> SmudgeDrivers::finish_delayed(const Arrived& arrived) {
    if (delayed_.empty()) return {};
    std::optional<BackendError> failure;
    std::vector<std::string> problems;
    // Worked out now because the callback below removes entries as files arrive.
    const bool any_required = std::any_of(delayed_.begin(), delayed_.end(), [](const auto& f) { return f.second.required; });
    const bool sound = processes_->finish_delayed(
        [&](std::string_view path, FilterResult result) {
            const auto pending = delayed_.find(path);
            if (pending == delayed_.end()) return true;  // not this writer's
            const Delayed file = std::move(pending->second);
            // Removed before the file is written, so a path that arrives twice is written once:
            // the second time it is no longer found.
            delayed_.erase(pending);
            if (result.cancelled) {
                // The callback can return only a bool, so the reason is kept outside it and
                // returned at the end.
                failure = cancelled_smudge(file.name, path);
                return false;
            }
            if (!result.content) {
                if (!result.problem.empty()) repository::write_ops_logger().warn("{}", result.problem);
                if (file.required) {
                    failure = BackendError::generic(
                        result.too_large ? fmt::format("{}: smudge filter {} failed: {}", path, file.name, result.problem)
                                         : fmt::format("{}: smudge filter {} failed", path, file.name));
                    return false;
                }
                repository::write_ops_logger().warn("{}: smudge filter {} failed, written as stored", path, file.name);
            }
            // Filled only when the filter gave nothing; an optional driver's file is then written
            // with the raw content saved in smudge.
            const FilterOutput unsmudged = result.content ? FilterOutput() : FilterOutput::of(file.unsmudged);
            auto written = arrived(path, result.content ? *result.content : unsmudged);
            if (!written) failure = std::move(written.error());
            return written.has_value();
        },
        problems);
    for (const std::string& problem : problems) repository::write_ops_logger().warn("{}", problem);
    // Entries that never arrived are dropped as well, so the next round starts empty.
    delayed_.clear();
    // The failure of a certain file goes before the general one below, as it names the file.
    if (failure) return std::unexpected(std::move(*failure));
    // A process that listed a file it never delayed, or broke while it listed, is in error; for
    // a required driver that fails the write.
    if (!sound && any_required)
        return std::unexpected(BackendError::generic(problems.empty() ? std::string("a required smudge filter failed")
                                                                      : problems.front()));
    return {};
}

}  // namespace git_logic::filters
