#include "git_logic/filters/filter_processes.hpp"

#include <utility>

#include "git_logic/config/config_values.hpp"

namespace git_logic::filters {
namespace {

// The open registries, by working tree: an operation's is found from any thread that filters for it.
std::mutex open_mutex;
std::map<std::string, std::weak_ptr<FilterProcesses>, std::less<>>& open_registries() {
    static std::map<std::string, std::weak_ptr<FilterProcesses>, std::less<>> registries;
    return registries;
}

std::mutex stand_in_mutex;
std::map<git_repository*, std::string>& stand_ins() {
    static std::map<git_repository*, std::string> handles;
    return handles;
}

}  // namespace

FilterStandIn::FilterStandIn(git_repository* stand_in, std::string folder) : stand_in_(stand_in) {
    const std::lock_guard lock(stand_in_mutex);
    stand_ins()[stand_in] = std::move(folder);
}

FilterStandIn::~FilterStandIn() {
    const std::lock_guard lock(stand_in_mutex);
    stand_ins().erase(stand_in_);
}

std::string filter_folder(git_repository* repository) {
    {
        const std::lock_guard lock(stand_in_mutex);
        if (const auto it = stand_ins().find(repository); it != stand_ins().end()) return it->second;
    }
    const char* workdir = git_repository_workdir(repository);
    return workdir != nullptr ? workdir : git_repository_path(repository);
}

FilterProcesses::FilterProcesses(std::string folder, FilterWaiting waiting)
    : folder_(std::move(folder)), waiting_(std::move(waiting)) {}
FilterProcesses::~FilterProcesses() = default;

namespace {

FilterResult cancelled_result() {
    FilterResult result;
    result.cancelled = true;
    result.problem = "the operation was cancelled";
    return result;
}

}  // namespace

FilterResult FilterProcesses::filter(const std::string& command, std::string_view capability, std::string_view path,
                                     std::string_view content, const CheckoutMetadata& checkout,
                                     std::string_view blob_hex) {
    const std::lock_guard lock(mutex_);
    if (cancelled()) return cancelled_result();
    auto it = running_.find(command);
    if (it == running_.end()) {
        FilterResult failure;
        auto started = FilterProcess::start(command, folder_, path, waiting_, failure);
        if (!started) return failure;  // tried again for the next file
        it = running_.emplace(command, std::move(started)).first;
    }
    auto result = it->second->filter(capability, path, content, waiting_, checkout, blob_hex);
    if (it->second->broken()) running_.erase(it);  // started again for the next file
    return result;
}

FilterResult FilterProcesses::run(const std::string& command, std::string_view path, std::string_view content) {
    if (cancelled()) return cancelled_result();
    return run_filter_command(command, folder_, content, waiting_, path);
}

FilterDriverSettings FilterProcesses::driver(git_repository* repository, const std::string& name) {
    const std::lock_guard lock(mutex_);
    if (const auto it = drivers_.find(name); it != drivers_.end()) return it->second;
    if (!config_read_) {
        config_read_ = true;
        config_ = config::config_snapshot(repository);
    }
    FilterDriverSettings settings = config_ ? read_filter_driver(config_.get(), name) : FilterDriverSettings{};
    drivers_.emplace(name, settings);
    return settings;
}

std::shared_ptr<FilterProcesses> FilterProcesses::of_folder(const std::string& folder) {
    const std::lock_guard lock(open_mutex);
    const auto it = open_registries().find(folder);
    return it == open_registries().end() ? nullptr : it->second.lock();
}

FilterProcessScope::FilterProcessScope(git_repository* repository, FilterWaiting waiting) {
    const std::string folder = filter_folder(repository);
    const std::lock_guard lock(open_mutex);
    auto& registries = open_registries();
    if (const auto it = registries.find(folder); it != registries.end()) processes_ = it->second.lock();
    if (processes_) return;
    processes_ = std::make_shared<FilterProcesses>(folder, std::move(waiting));
    registries[folder] = processes_;
    registered_ = true;
}

FilterProcessScope::~FilterProcessScope() {
    if (registered_) {
        const std::lock_guard lock(open_mutex);
        open_registries().erase(processes_->folder());
    }
}

}  // namespace git_logic::filters
