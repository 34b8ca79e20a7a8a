#pragma once
// The file watcher of one open repository: recursive inotify over the repository folder (a
// watch per directory, added as directories appear, none at or below .git/objects), woken for
// stop through an eventfd. Bursts of relevant changes become RepoState signals on the leading
// and trailing edges (edge_debouncer.hpp); nothing is sent while the watcher is muted. When the
// system's limit on watches is reached, the folders past it are not watched, and the user is told
// once per repository (a Notice) that changes made outside the application there may not show.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/state_management/state_signal.hpp"

namespace app::file_watcher {

inline constexpr const char* kFileWatcherLogTarget = "git_stravel::file_watcher";

// One batch of notifications read at once: the paths they name, and whether the kernel's queue
// overflowed (changes were lost, so the batch counts as a change).
struct WatchBatch {
    std::vector<std::filesystem::path> paths;
    std::vector<std::filesystem::path> new_directories;
    std::vector<int> removed_watches;
    bool overflowed = false;
};

// Reads the raw inotify records of one read(); `watched` maps watch descriptors to folders.
WatchBatch parse_inotify_records(std::string_view bytes, const std::unordered_map<int, std::filesystem::path>& watched);

// Whether `path` lies inside `folder`, by comparing path components.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// A change that matters: at least one path outside the object store; an overflow always does.
bool is_relevant_batch(const WatchBatch& batch, const std::filesystem::path& object_store);

// The Notice of a repository whose folders could not all be watched.
std::string watch_limit_notice(std::string_view repo_path);

// Adds one inotify watch, with inotify_add_watch's contract (a watch descriptor, or -1 and errno).
using AddWatch = std::function<int(int inotify_fd, const char* path, std::uint32_t mask)>;
// Tests put an adder in place that fails as a system at its watch limit does (ENOSPC); nothing
// puts the system's own back.
void set_add_watch(AddWatch add);

// Whether the watcher is muted right now (the command processor's shared switch); the watcher
// asks on every batch of changes and drops the batch while it answers true.
using MuteQuery = std::function<bool()>;

class FileWatcher {
public:
    // Starts the watcher task for `repo_path`. Setup failures are logged by the task, which then
    // ends; the repository stays open without automatic refresh.
    static std::unique_ptr<FileWatcher> start(std::string repo_path, state_management::StateSender sender,
                                              MuteQuery is_muted);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Tells the task to stop (at most once takes effect); false when it had already ended.
    bool request_stop();
    // Waits for the task to end, at most `timeout`; true when it has ended. A task that has not
    // ended by then is left to finish on its own.
    bool wait_stopped(std::chrono::milliseconds timeout);
    // For tests: waits until the watches are in place (or the start failed).
    bool wait_active(std::chrono::milliseconds timeout);

    struct Shared;

private:
    explicit FileWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;
    std::jthread thread_;
};

}  // namespace app::file_watcher
