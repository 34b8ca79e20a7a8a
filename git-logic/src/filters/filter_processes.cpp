/*
 * Keeps one running filter process per command for a repository handle and shares it between
 * files. Two maps under handles_mutex lead from a handle to its registry, directly or through the
 * handle it stands in for. filter starts a process on first use, replaces a broken one at the next
 * file and remembers delayed smudges in delayed_; finish_delayed must follow to collect them. A
 * cancellation is remembered in cancelled_a_filter_, which keeps finish_delayed from asking the
 * processes for more.
 */
#include "git_logic/filters/filter_processes.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "git_logic/config/config_values.hpp"
#include "git_logic/filters/reads_cancel.hpp"

namespace git_logic::filters {
namespace {

// Which registry serves which handle, and which handles stand in for which: a registry is found
// only from the handle its owner attached it to.
std::mutex handles_mutex;
struct StandIn {
    std::string folder;
    std::string spill_folder;
    git_repository* original = nullptr;
};
std::map<git_repository*, StandIn>& stand_ins() {
    static std::map<git_repository*, StandIn> handles;
    return handles;
}
std::map<git_repository*, FilterProcesses*>& attached() {
    static std::map<git_repository*, FilterProcesses*> registries;
    return registries;
}

FilterResult cancelled_result() {
    FilterResult result;
    result.cancelled = true;
    result.problem = "the operation was cancelled";
    return result;
}

}  // namespace

std::string filter_folder(git_repository* repository) {
    {
        const std::lock_guard lock(handles_mutex);
        if (const auto it = stand_ins().find(repository); it != stand_ins().end()) return it->second.folder;
    }
    const char* workdir = git_repository_workdir(repository);
    // A bare repository has no working directory, and its own folder is used.
    return workdir != nullptr ? workdir : git_repository_path(repository);
}

std::string filter_spill_folder(git_repository* repository) {
    {
        const std::lock_guard lock(handles_mutex);
        if (const auto it = stand_ins().find(repository); it != stand_ins().end()) return it->second.spill_folder;
    }
    return git_repository_path(repository);
}

FilterStandIn::FilterStandIn(git_repository* stand_in, git_repository* original, FilterWaiting waiting)
    : stand_in_(stand_in) {
    // These three calls each take handles_mutex, so they have to come before the lock below;
    // std::mutex cannot be locked twice by one thread.
    std::string folder = filter_folder(original);
    std::string spill_folder = filter_spill_folder(original);
    const bool served = FilterProcesses::of_handle(original) != nullptr;
    // A registry of its own is made only when the original has none; otherwise of_handle leads to
    // the original's. The folders are copied here because they are moved into the map afterwards.
    if (!served) own_ = std::make_unique<FilterProcesses>(folder, std::move(waiting), spill_folder);
    const std::lock_guard lock(handles_mutex);
    stand_ins()[stand_in] = StandIn{std::move(folder), std::move(spill_folder), original};
    if (own_) attached()[stand_in] = own_.get();
}

// The map entries go first; own_ is destroyed after this body, so of_handle cannot find a registry
// that is already gone.
FilterStandIn::~FilterStandIn() {
    const std::lock_guard lock(handles_mutex);
    stand_ins().erase(stand_in_);
    if (own_) attached().erase(stand_in_);
}

// A registry attached to the handle itself wins over one found through the original. Null means
// that neither has one.
FilterProcesses* FilterProcesses::of_handle(git_repository* repository) {
    const std::lock_guard lock(handles_mutex);
    if (const auto it = attached().find(repository); it != attached().end()) return it->second;
    if (const auto in = stand_ins().find(repository); in != stand_ins().end())
        if (const auto it = attached().find(in->second.original); it != attached().end()) return it->second;
    return nullptr;
}

bool FilterProcesses::cancelled() const { return reads_cancelled() || (waiting_.cancelled && waiting_.cancelled()); }

FilterProcesses::FilterProcesses(std::string folder, FilterWaiting waiting, std::string spill_folder)
    : folder_(std::move(folder)), waiting_(std::move(waiting)) {
    // An empty spill folder leaves the place without one, which makes FilterOutput keep everything
    // in memory. The limit is asked with folder_, as the parameter has been moved from.
    if (spill_folder.empty()) output_ = FilterOutputPlace{{}, filter_output_limit(folder_)};
    else output_ = FilterOutputPlace{std::move(spill_folder), spilled_output_limit()};
}
FilterProcesses::~FilterProcesses() = default;

// Results pass through here on their way out, so that one cancelled filter is remembered for
// finish_delayed.
FilterResult FilterProcesses::noted(FilterResult result) {
    if (result.cancelled) cancelled_a_filter_ = true;
    return result;
}

// mutex_ is held for the whole exchange, so two files never mix their packets in one process;
// files of different commands wait for each other too.
FilterResult FilterProcesses::filter(const std::string& command, std::string_view capability, std::string_view path,
                                     std::string_view content, const CheckoutMetadata& checkout,
                                     std::string_view blob_hex, bool may_delay) {
    const std::lock_guard lock(mutex_);
    if (cancelled()) return noted(cancelled_result());
    auto it = running_.find(command);
    if (it == running_.end()) {
        FilterResult failure;
        auto started = FilterProcess::start(command, folder_, path, waiting_, failure);
        if (!started) return noted(std::move(failure));  // tried again for the next file
        it = running_.emplace(command, std::move(started)).first;
    }
    const FilterProcess::Request request{checkout, blob_hex, may_delay, output_};
    auto result = it->second->filter(capability, path, content, waiting_, request);
    // Files this process had delayed stay in delayed_, and finish_delayed still accounts for them.
    if (it->second->broken()) running_.erase(it);  // started again for the next file
    if (result.delayed)
        delayed_[command].insert_or_assign(std::string(path), DelayedSmudge{std::string(path), checkout, std::string(blob_hex)});
    return noted(std::move(result));
}

// Uses neither running_ nor delayed_ and does not take mutex_, so it does not wait for a filter or
// finish_delayed in progress.
FilterResult FilterProcesses::run(const std::string& command, std::string_view path, std::string_view content) {
    if (cancelled()) return noted(cancelled_result());
    return noted(run_filter_command(command, folder_, content, waiting_, path, output_));
}

// Asks the processes in turn until none is left to ask, then fails what remains. Say one command
// delayed a and b and lists only b at first: b is fetched, the next round asks again and gets a,
// and then the command has no files left and drops out. arrived runs with mutex_ held, and false
// from it ends the work. Problems of a process clear the return value; a single file's failure
// reaches only arrived.
bool FilterProcesses::finish_delayed(const Arrived& arrived, std::vector<std::string>& problems) {
    const std::lock_guard lock(mutex_);
    bool sound = true;
    bool go_on = true;
    // The processes still asked; one that lists nothing is done, one that fails or names a file
    // it never delayed is asked no more.
    std::vector<std::string> asked;
    for (const auto& [command, files] : delayed_) asked.push_back(command);
    std::vector<std::string> paths;
    while (go_on && !asked.empty()) {
        for (auto command = asked.begin(); go_on && command != asked.end();) {
            auto& files = delayed_[*command];
            const auto process = running_.find(*command);
            bool cancelled = false;
            // The tests before the call spare a question when a filter was cancelled, no file is
            // waiting or the process is gone. In those cases paths may still hold an earlier
            // answer, so listed is checked before it.
            const bool listed = !cancelled_a_filter_ && !files.empty() && process != running_.end() &&
                                process->second->list_available(paths, waiting_, files.begin()->first, cancelled);
            if (cancelled) cancelled_a_filter_ = true;
            if (!listed || paths.empty()) {
                // Files are still waiting but the process is gone or its listing failed. After a
                // cancellation nothing is added, as each file is told below.
                if (!listed && !files.empty() && !cancelled_a_filter_) {
                    sound = false;
                    problems.push_back(fmt::format("external filter '{}' failed", *command));
                }
                if (process != running_.end() && process->second->broken()) running_.erase(process);
                command = asked.erase(command);
                continue;
            }
            // As git: one answer is a set of paths, asked for in their sorted order.
            std::sort(paths.begin(), paths.end());
            paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
            bool trusted = true;
            for (const std::string& path : paths) {
                const auto file = files.find(path);
                if (file == files.end()) {
                    problems.push_back(fmt::format(
                        "external filter '{}' signaled that '{}' is now available although it has not been delayed earlier",
                        *command, path));
                    // The other paths of this answer are still fetched; the command is dropped
                    // only after them.
                    sound = trusted = false;
                    continue;
                }
                // Taken out before the fetch, so the file is not reported a second time by the
                // last loop. The request refers to blob_hex in this copy, which has to outlive the
                // fetch.
                const DelayedSmudge smudge = std::move(file->second);
                files.erase(file);
                const FilterProcess::Request request{smudge.checkout, smudge.blob_hex, false, output_};
                FilterResult result = noted(process->second->fetch_delayed(smudge.path, waiting_, request));
                const bool broken = process->second->broken();
                if (!arrived(smudge.path, std::move(result))) go_on = false;
                // Paths of this answer not yet fetched stay in files and are failed at the end.
                if (broken || !go_on) break;
            }
            if (process->second->broken()) {
                running_.erase(process);
                trusted = false;
            }
            command = trusted ? command + 1 : asked.erase(command);
        }
    }
    // What was never made available fails its file.
    for (auto& [command, files] : delayed_) {
        // Once arrived has said stop, the files left are cleared without a call.
        for (auto& [path, smudge] : files) {
            if (!go_on) break;
            FilterResult failed = cancelled_a_filter_ ? cancelled_result() : FilterResult{};
            if (!cancelled_a_filter_) failed.problem = fmt::format("'{}' was not filtered properly", path);
            if (!arrived(path, std::move(failed))) go_on = false;
        }
    }
    delayed_.clear();
    return sound;
}

// Both the snapshot and each driver's settings are kept, so later changes to the configuration are
// not seen by this registry.
FilterDriverSettings FilterProcesses::driver(git_repository* repository, const std::string& name) {
    const std::lock_guard lock(mutex_);
    if (const auto it = drivers_.find(name); it != drivers_.end()) return it->second;
    if (!config_read_) {
        // Set before the read, so a snapshot that fails is not tried again; every driver not yet
        // cached then gets default settings.
        config_read_ = true;
        config_ = config::config_snapshot(repository);
    }
    FilterDriverSettings settings = config_ ? read_filter_driver(config_.get(), name) : FilterDriverSettings{};
    drivers_.emplace(name, settings);
    return settings;
}

// Remembers the registry it displaces and puts it back at the end. With A attached and then B, the
// end of B restores A, which works only if attachments to one handle end in the reverse order of
// their making.
FilterAttachment::FilterAttachment(git_repository* repository, FilterProcesses& processes) : repository_(repository) {
    const std::lock_guard lock(handles_mutex);
    auto& registries = attached();
    if (const auto it = registries.find(repository); it != registries.end()) replaced_ = it->second;
    registries[repository] = &processes;
}

FilterAttachment::~FilterAttachment() {
    const std::lock_guard lock(handles_mutex);
    if (replaced_ != nullptr) attached()[repository_] = replaced_;
    else attached().erase(repository_);
}

FilterProcessScope::FilterProcessScope(git_repository* repository, FilterWaiting waiting)
    : processes_(std::make_unique<FilterProcesses>(filter_folder(repository), std::move(waiting),
                                                   filter_spill_folder(repository))),
      attachment_(repository, *processes_) {}

}  // namespace git_logic::filters
