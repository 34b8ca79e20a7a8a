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
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/logging.hpp"
#include "app/persistence/persistence_service.hpp"
#include "app/persistence/state_file_io.hpp"
#include "shared_contracts/unique_fd.hpp"

namespace app::persistence {
namespace fs = std::filesystem;
using shared_contracts::UniqueFd;

namespace {

spdlog::logger& log() { return target_logger(kPersistenceLogTarget); }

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

struct FlockHolder {
    long pid = 0;
    std::string command;
};

// The process that holds the flock on the file open as `fd`, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 4242 08:01:131 0 EOF"; waiting requests carry "->").
std::optional<FlockHolder> flock_holder(int fd) {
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
        return FlockHolder{pid, std::move(command)};
    }
    return std::nullopt;
}

std::optional<std::string> holder_text(const std::optional<FlockHolder>& holder) {
    if (!holder) return std::nullopt;
    return fmt::format("{}, process {}", holder->command, holder->pid);
}

// Why this process's own lock is not free yet: another of its saves holds it, or is itself
// waiting for another program that holds the file's flock.
LockRefusal held_in_process(fs::path lock_file) {
    std::optional<FlockHolder> holder;
    if (const UniqueFd fd(::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)); fd)
        holder = flock_holder(fd.get());
    if (holder && holder->pid != ::getpid()) return LockRefusal{std::move(lock_file), holder_text(holder)};
    return LockRefusal{std::move(lock_file), std::nullopt, true};
}

enum class FlockOutcome { Held, Busy, Failed };

// flock cannot wait with a bound; other processes hold it for milliseconds, so asking again at
// growing intervals costs little.
// `waits` is told once, when the first try finds the lock held and there is time left to wait.
FlockOutcome flock_until(int fd, FileLock::Deadline deadline, const std::function<void()>& waits = {}) {
    std::chrono::milliseconds pause{1};
    bool told = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FlockOutcome::Held;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return FlockOutcome::Failed;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return FlockOutcome::Busy;
        if (!told && waits) waits();
        told = true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// The lock file open for locking: a regular file at the name itself (never through a link); the
// errno otherwise (ENOENT when nothing is there).
std::expected<int, int> open_lock_file(const fs::path& lock_file, int create_flags) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | create_flags, 0644);
    if (fd < 0) return std::unexpected(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(EINVAL);
    }
    return fd;
}

// Under the lock of the folder, so that of the processes meeting a broken lock file one sets it
// aside: what stands at the lock file's place and cannot be opened as a regular file is set
// aside, and a new lock file is made. The lock file open, or why it could not be.
std::expected<int, std::string> mend_lock_file(const fs::path& lock_file, FileLock::Deadline deadline,
                                               const SetAsideLock& set_aside) {
    const fs::path folder = lock_file.parent_path().empty() ? fs::path(".") : lock_file.parent_path();
    const UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.get() < 0) return std::unexpected(os_error_text(errno));
    switch (flock_until(folder_fd.get(), deadline)) {
        case FlockOutcome::Held: break;
        case FlockOutcome::Busy: return std::unexpected(fmt::format("its folder {} stays locked", folder.string()));
        case FlockOutcome::Failed: return std::unexpected(os_error_text(errno));
    }
    // Another process may have mended it meanwhile.
    auto opened = open_lock_file(lock_file, O_CREAT);
    if (opened) return *opened;
    struct stat info {};
    if (::lstat(lock_file.c_str(), &info) == 0) {
        if (!set_aside) return std::unexpected("it is not a regular file that can be opened");
        if (auto kept = set_aside(lock_file); !kept) return std::unexpected(kept.error());
    }
    // A process that is not mending opens (and so creates) the lock file without the folder's
    // lock: a regular one it made since the set-aside is the lock file as well.
    opened = open_lock_file(lock_file, O_CREAT);
    if (!opened) return std::unexpected(os_error_text(opened.error() == EINVAL ? EEXIST : opened.error()));
    return *opened;
}

}  // namespace

fs::path lock_file_of(const fs::path& path) { return path.string() + ".lock"; }

std::expected<FileLock, LockRefusal> FileLock::acquire(fs::path lock_file, Deadline deadline, const SetAsideLock& set_aside) {
    std::unique_lock in_process(in_process_mutex(lock_file), std::defer_lock);
    if (!in_process.try_lock_until(deadline)) return std::unexpected(held_in_process(std::move(lock_file)));
    int fd = -1;
    if (auto opened = open_lock_file(lock_file, O_CREAT)) {
        fd = *opened;
    } else {
        auto mended = mend_lock_file(lock_file, deadline, set_aside);
        if (!mended) return std::unexpected(LockRefusal{std::move(lock_file), std::nullopt, false, mended.error()});
        fd = *mended;
    }
    // Said once a save of this process is next in line (its other saves wait behind it) and
    // another program holds the file: how a look at the log tells a slow save from a stuck one.
    const auto waits = [&] {
        log().info("{} is held by {}; the save waits for it", lock_file.string(),
                   holder_text(flock_holder(fd)).value_or("another program"));
    };
    switch (flock_until(fd, deadline, waits)) {
        case FlockOutcome::Held: return FileLock(std::move(in_process), fd);
        case FlockOutcome::Busy: {
            LockRefusal busy{std::move(lock_file), holder_text(flock_holder(fd))};
            ::close(fd);
            return std::unexpected(std::move(busy));
        }
        case FlockOutcome::Failed: break;
    }
    LockRefusal failed{std::move(lock_file), std::nullopt, false, os_error_text(errno)};
    ::close(fd);
    return std::unexpected(std::move(failed));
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

std::expected<StateFileLocks, LockRefusal> StateFileLocks::acquire(const fs::path& name, FileLock::Deadline deadline,
                                                                   const SetAsideLock& set_aside) {
    auto name_lock = FileLock::acquire(lock_file_of(name), deadline, set_aside);
    if (!name_lock) return std::unexpected(std::move(name_lock.error()));
    // The link may be changed by someone else while its target's lock is awaited: the target is
    // looked up again once that lock is held, and the lock follows it.
    fs::path target = write_target(name);
    while (target != name) {
        auto target_lock = FileLock::acquire(lock_file_of(target), deadline, set_aside);
        if (!target_lock) return std::unexpected(std::move(target_lock.error()));
        fs::path now = write_target(name);
        if (now == target) return StateFileLocks(std::move(*name_lock), std::move(*target_lock), std::move(target));
        target = std::move(now);
    }
    return StateFileLocks(std::move(*name_lock), std::nullopt, std::move(target));
}

}  // namespace app::persistence
