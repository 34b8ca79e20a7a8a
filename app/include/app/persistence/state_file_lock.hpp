#pragma once
// The lock a save of a state file holds, within this process and across the processes that share
// the file: "<file>.lock" beside it, taken with flock. Reads never take it (a save replaces the
// file by one rename, so a reader sees the old file or the new one, whole); a save waits for it
// with a bound, so a program that stopped while holding it (a stopped instance, a script) makes
// saves fail with a message, never hang.
#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace app::persistence {

// How long a save waits for another save of the same file, in this process or another, before
// it gives up. A save takes milliseconds; this is far above what a slow disk makes of one.
inline constexpr std::chrono::milliseconds kStateFileLockWait{5000};

// Who holds a lock that could not be had.
struct LockBusy {
    std::filesystem::path lock_file;
    // "flock, process 4242": the holder's command name and process id, when the system tells.
    std::optional<std::string> holder;
};

class FileLock {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    // Holds the lock on `lock_file` once this process's other threads and every other process
    // have let it go, or fails at `deadline` (a deadline already past: one try, no wait). The
    // file is made when missing; where it cannot be (a read-only folder), only this process's
    // threads are kept apart, and the write that follows fails there on its own.
    static std::expected<FileLock, LockBusy> acquire(std::filesystem::path lock_file, Deadline deadline);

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
    static std::expected<StateFileLocks, LockBusy> acquire(const std::filesystem::path& name, FileLock::Deadline deadline);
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
