/*
 * Watches a repository's folder tree with inotify and signals that its state may have changed,
 * without saying what changed. One thread per watcher polls the inotify descriptor and a stop
 * eventfd, parses the raw records into batches, keeps the watches in step with folders that come
 * and go, and passes relevant batches through a debouncer with an immediate and a trailing signal.
 * The owner and the thread meet in one shared block, whose flags are guarded by its mutex and
 * announced through its condition variable. The owner starts the watcher, may wait until it is
 * active, then requests a stop and waits for the end.
 */
#include "app/file_watcher/file_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app/file_watcher/edge_debouncer.hpp"
#include "app/logging.hpp"
#include "shared_contracts/concurrency/channel_errors.hpp"
#include "shared_contracts/unique_fd.hpp"

namespace app::file_watcher {
namespace fs = std::filesystem;
namespace sm = app::state_management;
using shared_contracts::UniqueFd;

namespace {

spdlog::logger& log() { return target_logger(kFileWatcherLogTarget); }

// IN_ONLYDIR and IN_DONT_FOLLOW make the add fail when a folder has been replaced by a file or a
// symbolic link since it was listed.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW;

std::string os_error_text(int error) { return std::generic_category().message(error); }

std::mutex g_add_watch_mutex;
AddWatch g_add_watch;

int add_watch(int fd, const char* path, std::uint32_t mask) {
    AddWatch add;
    {
        // The function is copied under the lock and called outside it, so a slow call does not
        // hold up other watchers or set_add_watch.
        std::lock_guard lock(g_add_watch_mutex);
        add = g_add_watch;
    }
    // An empty function selects the system call. A replacement must report failure the same way,
    // with a negative result and errno set, because add_one reads both.
    return add ? add(fd, path, mask) : ::inotify_add_watch(fd, path, mask);
}

// Whether the user is yet to be told about this repository's watch limit (once per process).
bool first_limit_of(const std::string& repo_path) {
    static std::mutex mutex;
    static std::set<std::string> told;
    std::lock_guard lock(mutex);
    return told.insert(repo_path).second;
}

}  // namespace

void set_add_watch(AddWatch add) {
    std::lock_guard lock(g_add_watch_mutex);
    g_add_watch = std::move(add);
}

std::string watch_limit_notice(std::string_view repo_path) {
    return fmt::format(
        "Changes made outside the application in {} may not appear until it refreshes: the system's limit on watched "
        "folders (fs.inotify.max_user_watches) was reached, so some of its folders are not watched.",
        repo_path);
}

// The bytes are records laid end to end: a fixed header, then header.len bytes of name. With a
// 16-byte header and len 16 the next record starts 32 bytes on. An incomplete record at the end
// stops the parse instead of being read past the buffer.
WatchBatch parse_inotify_records(std::string_view bytes, const std::unordered_map<int, fs::path>& watched) {
    WatchBatch batch;
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= bytes.size()) {
        inotify_event header;
        // Copied out because a string_view promises no alignment for the header struct.
        std::memcpy(&header, bytes.data() + offset, sizeof(header));
        const std::size_t record = sizeof(inotify_event) + header.len;
        if (offset + record > bytes.size()) break;
        std::string_view name;
        if (header.len > 0) {
            const char* start = bytes.data() + offset + sizeof(inotify_event);
            // The name is padded with NULs up to len; strnlen drops the padding and stays within
            // the record even when no NUL is there.
            name = std::string_view(start, ::strnlen(start, header.len));
        }
        offset += record;

        // An overflow record belongs to no folder, so it has to be handled before the lookup
        // below, which would skip it.
        if (header.mask & IN_Q_OVERFLOW) {
            batch.overflowed = true;
            continue;
        }
        // The kernel sends this when a watch is gone, for example after its folder was deleted.
        // The map is const here, so the caller does the erasing.
        if (header.mask & IN_IGNORED) {
            batch.removed_watches.push_back(header.wd);
            continue;
        }
        const auto folder = watched.find(header.wd);
        if (folder == watched.end()) continue;
        // An event about the watched folder itself has no name; joining an empty one would add a
        // trailing separator to the path.
        fs::path path = name.empty() ? folder->second : folder->second / std::string(name);
        if ((header.mask & IN_ISDIR) && (header.mask & (IN_CREATE | IN_MOVED_TO))) batch.new_directories.push_back(path);
        batch.paths.push_back(std::move(path));
    }
    return batch;
}

// Compares whole components, so "/r/.git/objects-old" is not inside "/r/.git/objects". The folder
// counts as inside itself.
bool path_is_inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator of the folder
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// After an overflow the lost records could have been about anything, so the batch counts as
// relevant. A batch with paths from the object store alone, or with no paths, does not.
bool is_relevant_batch(const WatchBatch& batch, const fs::path& object_store) {
    if (batch.overflowed) return true;
    return std::any_of(batch.paths.begin(), batch.paths.end(),
                       [&](const fs::path& p) { return !path_is_inside(p, object_store); });
}

// Held by both the FileWatcher and its thread, so it stays valid for a thread that was detached.
// The first three fields are filled before the thread starts and are then used by that thread
// without the lock.
struct FileWatcher::Shared {
    std::string repo_path;
    sm::StateSender sender;
    MuteQuery is_muted;
    // Nobody reads this descriptor, so after one write it stays readable and each later poll sees
    // the stop.
    UniqueFd stop_fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    std::mutex mutex;
    std::condition_variable cv;
    bool active = false;  // watches in place (or start failed)
    bool finished = false;
    bool stop_requested = false;

    // Setting the flag under the mutex keeps a waiter from missing the change between testing its
    // condition and going to sleep.
    void mark(bool Shared::*flag) {
        std::lock_guard lock(mutex);
        this->*flag = true;
        cv.notify_all();
    }
};

namespace {

// Maps each watch descriptor to its folder, since an inotify record names only the descriptor.
// Used by the watcher thread alone, hence no lock.
class WatchSet {
public:
    // `on_limit` is called the first time a watch cannot be added because the limit is reached.
    WatchSet(int inotify_fd, fs::path object_store, std::function<void()> on_limit)
        : fd_(inotify_fd), object_store_(std::move(object_store)), on_limit_(std::move(on_limit)) {}

    // Watches `root` and every folder below it except the object store. The error of the root
    // itself is returned; folders below that cannot be watched are skipped.
    std::error_code add_tree(const fs::path& root) {
        if (path_is_inside(root, object_store_)) return {};
        // The root is watched before it is listed: a subfolder created in between is then reported
        // as an event or found by the listing.
        if (auto ec = add_one(root); ec) return ec;
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
        if (ec) return {};
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
            if (path_is_inside(it->path(), object_store_)) {
                // Skips everything below the object store while the walk goes on with its
                // siblings.
                it.disable_recursion_pending();
                continue;
            }
            // Once the limit has been reached, a folder that cannot be added is not descended
            // into. Its siblings are still tried, as watches may have become free. After other
            // errors the walk does descend.
            if (add_one(it->path()) && exhausted_) {
                it.disable_recursion_pending();
            }
        }
        return {};
    }

    void forget(int wd) { watched_.erase(wd); }
    const std::unordered_map<int, fs::path>& watched() const { return watched_; }

private:
    std::error_code add_one(const fs::path& folder) {
        const int wd = add_watch(fd_, folder.c_str(), kWatchMask);
        if (wd >= 0) {
            // inotify returns the same descriptor for a folder it already watches, so adding a
            // folder again after a rename inside the tree replaces the old path.
            watched_[wd] = folder;
            return {};
        }
        // Saved first, because the logging and the callback below may change errno.
        const int error = errno;
        // ENOSPC is how inotify reports the watch limit. exhausted_ is never reset, so the warning
        // and the callback come once per set.
        if (error == ENOSPC && !exhausted_) {
            exhausted_ = true;
            log().warn("File watcher ran out of inotify watches at {}; changes in folders not yet watched are not seen",
                       folder.string());
            if (on_limit_) on_limit_();
        }
        return std::error_code(error, std::generic_category());
    }

    int fd_;
    fs::path object_store_;
    std::function<void()> on_limit_;
    std::unordered_map<int, fs::path> watched_;
    bool exhausted_ = false;
};

void send_repo_state(sm::StateSender& sender, std::stop_token stop, bool trailing) {
    auto sent = sender.send(sm::state_signal::RepoState{}, stop);
    if (!sent && trailing) {
        log().debug("Watcher: Failed to send trailing-edge signal: {}",
                    shared_contracts::concurrency::to_string(sent.error()));
    }
}

// The task body; returns when stopped or when the start failed.
void run_responsive_watcher(FileWatcher::Shared& shared, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const fs::path repo(shared.repo_path);
    const fs::path object_store = repo / ".git" / "objects";

    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    std::error_code start_error;
    if (inotify.get() < 0) {
        start_error = std::error_code(errno, std::generic_category());
    } else if (shared.stop_fd.get() < 0) {
        // The eventfd was created on the thread that called start, so its errno is not available
        // here and EBADF is reported instead.
        start_error = std::error_code(EBADF, std::generic_category());
    }
    WatchSet watches(inotify.get(), object_store, [&shared] {
        if (!first_limit_of(shared.repo_path)) return;
        const sm::StateSignal notice = sm::state_signal::BackendEvent{
            shared_contracts::backend_event::Notice{watch_limit_notice(shared.repo_path)}};
        // try_send is used here because this runs in the middle of the tree walk, with the watcher
        // not yet reading events.
        if (!shared.sender.try_send(notice)) log().error("Failed to send the notice about the watch limit");
    });
    if (!start_error) {
        std::error_code ec;
        if (!fs::is_directory(repo, ec)) {
            start_error = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
        } else {
            start_error = watches.add_tree(repo);
        }
    }
    if (start_error) {
        log().error("Responsive file watcher task failed: Failed to watch {}: {}", shared.repo_path,
                    os_error_text(start_error.value()));
        // Wakes wait_active after a failed start too, so that its caller does not sit out the
        // timeout.
        shared.mark(&FileWatcher::Shared::active);
        return;
    }

    EdgeDebouncer edges(Clock::now());
    bool muted = false;
    log().info("Responsive watcher is active.");
    // Marked only after the whole tree has been walked: an owner released by this can count on the
    // watches being in place.
    shared.mark(&FileWatcher::Shared::active);

    std::array<char, 64 * 1024> buffer;
    for (;;) {
        int timeout_ms = -1;
        if (auto due = edges.trailing_deadline()) {
            // Rounded up, since 0.4 ms left would otherwise become 0 and poll would spin until the
            // deadline. A deadline already past gives 0, and without a deadline the -1 lets poll
            // sleep until an event.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
            timeout_ms = static_cast<int>(std::max<long long>(left, 0));
        }
        std::array<pollfd, 2> fds = {pollfd{shared.stop_fd.get(), POLLIN, 0}, pollfd{inotify.get(), POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
        // After EINTR the loop goes on: revents still hold their initial zeros, so only the stop
        // and trailing checks have an effect.
        if (ready < 0 && errno != EINTR) {
            log().error("File watcher event error: {}", os_error_text(errno));
            break;
        }
        // Tested before the inotify descriptor, so a stop leaves unread events and a pending
        // trailing signal unhandled.
        if (fds[0].revents != 0 || stop.stop_requested()) {
            log().info("File watcher received stop signal.");
            break;
        }
        if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            log().info("File watcher channel closed.");
            break;
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(inotify.get(), buffer.data(), buffer.size());
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                log().error("File watcher event error: {}", os_error_text(errno));
            } else if (n > 0) {
                WatchBatch batch = parse_inotify_records(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                                                         watches.watched());
                for (int wd : batch.removed_watches) watches.forget(wd);
                // Done while muted as well, or folders created then would stay unwatched after
                // unmuting. The new folder is walked as a tree because subfolders made before its
                // watch existed sent no event.
                for (const auto& dir : batch.new_directories) watches.add_tree(dir);

                const bool now_muted = shared.is_muted && shared.is_muted();
                if (now_muted != muted) {
                    muted = now_muted;
                    log().debug(muted ? "File watcher MUTED." : "File watcher UNMUTED.");
                }
                // A batch that arrives while muted is dropped, not kept for later.
                if (!muted && is_relevant_batch(batch, object_store)) {
                    const auto now = Clock::now();
                    if (edges.on_relevant_event(now)) {
                        log().debug("Watcher: Firing immediate (leading-edge) event.");
                        send_repo_state(shared.sender, stop, false);
                    }
                }
            }
        }
        // Checked on each pass, not only after a timeout, so a steady stream of events cannot hold
        // the signal back. Muting is not consulted: a trailing signal already pending is still
        // sent.
        if (edges.take_trailing_if_due(Clock::now())) {
            log().debug("Watcher: Firing debounced (trailing-edge) event.");
            send_repo_state(shared.sender, stop, true);
        }
    }
    log().info("File watcher has shut down.");
}

}  // namespace

std::unique_ptr<FileWatcher> FileWatcher::start(std::string repo_path, sm::StateSender sender, MuteQuery is_muted) {
    auto shared = std::make_shared<Shared>();
    shared->repo_path = std::move(repo_path);
    shared->sender = std::move(sender);
    shared->is_muted = std::move(is_muted);
    std::unique_ptr<FileWatcher> watcher(new FileWatcher(shared));
    watcher->thread_ = std::jthread([shared](std::stop_token stop) {
        log().info("Starting responsive file watcher for repository: {}", shared->repo_path);
        run_responsive_watcher(*shared, stop);
        // The task's own sender goes with it.
        shared->sender.reset();
        log().info("Responsive file watcher task terminated");
        // Marked last, after the sender has been reset, so whoever sees finished knows that the
        // sender is gone and that a join will be short.
        shared->mark(&Shared::finished);
    });
    return watcher;
}

// Returns false once the thread has finished. The stop token alone cannot wake a thread asleep in
// poll, so the eventfd is written as well.
bool FileWatcher::request_stop() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->finished) return false;
        shared_->stop_requested = true;
    }
    thread_.request_stop();
    const std::uint64_t one = 1;
    if (shared_->stop_fd.get() >= 0) (void)!::write(shared_->stop_fd.get(), &one, sizeof(one));
    return true;
}

// Call request_stop first, as this only waits. Whether the thread is joined or detached here, it
// is no longer joinable and the destructor has nothing left to do.
bool FileWatcher::wait_stopped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    const bool ended = shared_->cv.wait_for(lock, timeout, [&] { return shared_->finished; });
    lock.unlock();
    if (ended) {
        if (thread_.joinable()) thread_.join();
    } else if (thread_.joinable()) {
        thread_.detach();  // it holds only what it shares with nobody else; it ends on its own
    }
    return ended;
}

bool FileWatcher::wait_active(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->active || shared_->finished; }) && !shared_->finished;
}

// The jthread's own destructor would set only the stop token and then wait for a thread still
// asleep in poll, so request_stop has to come first.
FileWatcher::~FileWatcher() {
    if (thread_.joinable()) {
        request_stop();
        thread_.join();
    }
}

}  // namespace app::file_watcher
