#pragma once
// The lock a save of a state file holds, within this process and across the processes that share
// the file: "<file>.lock" beside it, taken with flock. Reads never take it (a save replaces the
// file by one rename, so a reader sees the old file or the new one, whole); a save waits for it
// with a bound, so a program that stopped while holding it (a stopped instance, a script) makes
// saves fail with a message, never hang.
//
// A save never goes on without the lock: anything at "<file>.lock" that is not a regular file
// this process can open (a folder, a link, a pipe, a file it may not open) is set aside once,
// under a lock on the folder so that of several processes meeting it one does it, and a new lock
// file is made; where that cannot be done, the lock is refused with the reason.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace app::persistence {

// How long a save waits for another save of the same file, in this process or another, before
// it gives up. A save takes milliseconds; this is far above what a slow disk makes of one.
inline constexpr std::chrono::milliseconds kStateFileLockWait{5000};

// Why a lock could not be had.
struct LockRefusal {
    std::filesystem::path lock_file;
    // "flock, process 4242": the holder's command name and process id, when the system tells.
    std::optional<std::string> holder;
    // Held by another save of this process that has not finished (not another program).
    bool own_save = false;
    // The lock file could not be made, opened or set aside: why.
    std::optional<std::string> unusable;
};

// Moves what stands at a lock file's place aside (and tells the user); the error text when it
// could not.
using SetAsideLock = std::function<std::expected<void, std::string>(const std::filesystem::path& lock_file)>;

class FileLock {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    // Holds the lock on `lock_file` once this process's other threads and every other process
    // have let it go, or fails at `deadline` (a deadline already past: one try, no wait). The
    // file is made when missing; what stands there and cannot be used is given to `set_aside`
    // (none: the lock is refused as unusable).
    static std::expected<FileLock, LockRefusal> acquire(std::filesystem::path lock_file, Deadline deadline,
                                                        const SetAsideLock& set_aside = {});

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    FileLock(std::unique_lock<std::timed_mutex> in_process, int fd) : in_process_(std::move(in_process)), fd_(fd) {}
    std::unique_lock<std::timed_mutex> in_process_;
    int fd_ = -1;
};

// The locks a change of one state file holds: the lock of its name in the application folder,
// and, when the name is a link to a regular file elsewhere (a dotfiles folder), the lock beside
// that file too, which every folder linking it shares. Always in that order.
class StateFileLocks {
public:
    static std::expected<StateFileLocks, LockRefusal> acquire(const std::filesystem::path& name, FileLock::Deadline deadline,
                                                              const SetAsideLock& set_aside = {});
    // The file a save replaces: the name, or the regular file its links end at.
    const std::filesystem::path& target() const { return target_; }

private:
    StateFileLocks(FileLock name_lock, std::optional<FileLock> target_lock, std::filesystem::path target)
        : name_lock_(std::move(name_lock)), target_lock_(std::move(target_lock)), target_(std::move(target)) {}
    FileLock name_lock_;
    std::optional<FileLock> target_lock_;
    std::filesystem::path target_;
};

// "<path>.lock".
std::filesystem::path lock_file_of(const std::filesystem::path& path);

}  // namespace app::persistence
