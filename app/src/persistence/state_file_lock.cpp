#include "app/persistence/state_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/persistence/state_file_io.hpp"

namespace app::persistence {
namespace fs = std::filesystem;

namespace {

// One mutex per lock file for the whole process, so that every service instance on the same
// folder orders its saves without polling.
std::timed_mutex& in_process_mutex(const fs::path& lock_file) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::timed_mutex>> mutexes;
    std::lock_guard guard(registry_mutex);
    auto& slot = mutexes[fs::absolute(lock_file).lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::timed_mutex>();
    return *slot;
}

// The process that holds the flock on the file open as `fd`, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 4242 08:01:131 0 EOF"; waiting requests carry "->").
std::optional<std::string> flock_holder(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, kind, mode, access;
        long pid = 0;
        std::string where;
        if (!(fields >> id >> kind) || kind != "FLOCK") continue;
        if (!(fields >> mode >> access >> pid >> where)) continue;
        unsigned major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) != 3) continue;
        if (major_number != major(info.st_dev) || minor_number != minor(info.st_dev) || inode != info.st_ino) continue;
        if (pid <= 0) return std::nullopt;  // in another PID namespace
        std::ifstream comm(fmt::format("/proc/{}/comm", pid));
        std::string command;
        std::getline(comm, command);
        // A process that took the lock and has ended handed it on (to a child, or with an
        // inherited descriptor): its id would mislead.
        if (command.empty()) return std::nullopt;
        return fmt::format("{}, process {}", command, pid);
    }
    return std::nullopt;
}

}  // namespace

fs::path lock_file_of(const fs::path& path) { return path.string() + ".lock"; }

std::expected<FileLock, LockBusy> FileLock::acquire(fs::path lock_file, Deadline deadline) {
    std::unique_lock in_process(in_process_mutex(lock_file), std::defer_lock);
    if (!in_process.try_lock_until(deadline)) return std::unexpected(LockBusy{std::move(lock_file), std::nullopt});
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return FileLock(std::move(in_process), -1);
    // flock cannot wait with a bound; other processes hold it for milliseconds, so asking again
    // at growing intervals costs little.
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(in_process), fd);
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return FileLock(std::move(in_process), fd);  // not lockable here: go on as above
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            LockBusy busy{std::move(lock_file), flock_holder(fd)};
            ::close(fd);
            return std::unexpected(std::move(busy));
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

FileLock::FileLock(FileLock&& other) noexcept : in_process_(std::move(other.in_process_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        in_process_ = std::move(other.in_process_);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock before the in-process mutex
}

std::expected<StateFileLocks, LockBusy> StateFileLocks::acquire(const fs::path& name, FileLock::Deadline deadline) {
    auto name_lock = FileLock::acquire(lock_file_of(name), deadline);
    if (!name_lock) return std::unexpected(std::move(name_lock.error()));
    // The link may be changed by someone else while its target's lock is awaited: the target is
    // looked up again once that lock is held, and the lock follows it.
    fs::path target = write_target(name);
    while (target != name) {
        auto target_lock = FileLock::acquire(lock_file_of(target), deadline);
        if (!target_lock) return std::unexpected(std::move(target_lock.error()));
        fs::path now = write_target(name);
        if (now == target) return StateFileLocks(std::move(*name_lock), std::move(*target_lock), std::move(target));
        target = std::move(now);
    }
    return StateFileLocks(std::move(*name_lock), std::nullopt, std::move(target));
}

}  // namespace app::persistence
