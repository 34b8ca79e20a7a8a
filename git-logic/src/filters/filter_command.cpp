/*
 * Runs filter commands in child shells joined to this program by two pipes, and cuts the waits for
 * data into short polls so that a cancellation is noticed. run_filter_command starts a
 * FilterChild, feeds and drains it in one loop, then collects its exit status; write and read
 * instead move an exact number of bytes to or from a child that keeps running. One FilterWait goes
 * through all the waits of a run and remembers a cancellation. SIGPIPE has to be held back by a
 * SigpipeHold before the first write, or a filter that stops reading could end this program.
 */
#include "git_logic/filters/filter_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "git_logic/config/config_values.hpp"
#include "git_logic/filters/reads_cancel.hpp"
#include "git_logic/safe_paths/beneath.hpp"

extern char** environ;

namespace git_logic::filters {
namespace {

using safe_paths::UniqueFd;

// Each wait on a filter is cut into polls this long, the cancellation asked between them.
constexpr int kPollMilliseconds = 50;
// How long a filter told to end (SIGTERM) has before it is killed.
constexpr int kTerminateGraceMilliseconds = 5000;
// How long a filter whose input closed at the end of its work has to exit by itself before it
// is ended (git waits without end).
constexpr int kExitGraceMilliseconds = 10000;

bool set_nonblocking(int fd) {
    // Poll only promises some room or some data: a blocking write larger than the room left in the
    // pipe would sleep where no cancellation is asked.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool make_filter_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    // Close-on-exec from the start, so that a child spawned by another thread at this moment does
    // not inherit an end. A stray copy of a write end would keep its reader from ever seeing end
    // of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
    return true;
}

pid_t start_filter_shell(const std::string& command, const std::string& folder, int input, int output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added: the pipe ends must be copied to 0 and 1 before
    // everything from 3 up is closed. The copies do not carry close-on-exec, so they survive into
    // the shell.
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    // Nothing of ours but the pipes and standard error reaches the filter, whatever a library
    // opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // The signal mask is inherited, and SigpipeHold blocks SIGPIPE in the calling thread. With an
    // empty mask and the default action, the filter ends as usual when it writes to a closed pipe.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe_only);
    // Group 0 makes the shell the leader of a new group numbered by its own pid, so that reap can
    // signal -pid and reach the programs the shell started too.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::string shell = "/bin/sh", dash_c = "-c", script = command, name = command;
    // The argument after the script becomes the shell's $0.
    char* argv[] = {shell.data(), dash_c.data(), script.data(), name.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits up to `milliseconds` for the process behind `pidfd` to end; true when it has.
bool ended_within(int pidfd, int milliseconds) {
    // Without a pidfd there is nothing to poll, and the immediate false sends reap on to its next
    // signal without a pause.
    if (pidfd < 0) return false;
    pollfd watched{pidfd, POLLIN, 0};
    while (true) {
        const int n = ::poll(&watched, 1, milliseconds);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

}  // namespace

// The slow callback runs at most once for each FilterWait, whether a poll without result or a
// cancellation comes first.
void FilterWait::tell() {
    if (told_) return;
    told_ = true;
    if (waiting_.slow) waiting_.slow(path_);
}

// True means that a descriptor has something to report, a hang-up or an error included; the read
// or write that follows finds out which. False is a cancellation or a failed poll, and cancelled_
// tells them apart. The cancellation is asked before each poll, so it wins even over descriptors
// that are ready. With 200 ms of silence, the slow callback runs after the first 50 ms and not
// again.
bool FilterWait::until_ready(pollfd* fds, std::size_t count) {
    while (true) {
        if (reads_cancelled() || (waiting_.cancelled && waiting_.cancelled())) {
            cancelled_ = true;
            tell();  // which file the cancellation stopped
            return false;
        }
        const int n = ::poll(fds, count, kPollMilliseconds);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
        if (n == 0) tell();
    }
}

// Fails only when the pipes or the shell cannot be made. A command that does not exist still
// starts a shell, and shows up later as a non-zero exit. The child's two ends are locals, given up
// on return: if this program kept child_out open, the output would never reach its end.
std::optional<FilterChild> FilterChild::start(const std::string& command, const std::string& folder) {
    UniqueFd child_in, to_child, from_child, child_out;
    if (!make_filter_pipe(child_in, to_child) || !make_filter_pipe(from_child, child_out)) return std::nullopt;
    // Only this program's ends are non-blocking; the filter gets ordinary blocking ones.
    if (!set_nonblocking(to_child.get()) || !set_nonblocking(from_child.get())) return std::nullopt;
    FilterChild child;
    child.pid_ = start_filter_shell(command, folder, child_in.get(), child_out.get());
    if (child.pid_ < 0) return std::nullopt;
    // A pidfd turns readable when the process ends, which lets poll watch for the exit. Failure to
    // get one is tolerated, as the later waits check for it.
    child.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0)));
    child.to_child_ = std::move(to_child);
    child.from_child_ = std::move(from_child);
    return child;
}

// The source is left with pid -1, for which reap does nothing, so its destructor cannot end the
// child that moved.
FilterChild::FilterChild(FilterChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      to_child_(std::move(other.to_child_)),
      from_child_(std::move(other.from_child_)) {}

FilterChild& FilterChild::operator=(FilterChild&& other) noexcept {
    if (this != &other) {
        // The child held so far has to be ended and reaped first, as its pid is overwritten next.
        // This can take as long as the grace after SIGTERM.
        stop();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        to_child_ = std::move(other.to_child_);
        from_child_ = std::move(other.from_child_);
    }
    return *this;
}

FilterChild::~FilterChild() { stop(); }

// Sends all of `data` or returns false, by which time a part may already have gone out.
// `pipe_closed` is set only when the filter closed its end, so that a caller can tell this from a
// cancellation or another error.
bool FilterChild::write(std::string_view data, FilterWait& wait, bool* pipe_closed) {
    while (!data.empty()) {
        if (!to_child_) return false;
        pollfd watched{to_child_.get(), POLLOUT, 0};
        if (!wait.until_ready(&watched, 1)) return false;
        const ssize_t n = ::write(to_child_.get(), data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EPIPE) {
            if (pipe_closed != nullptr) *pipe_closed = true;
            return false;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Fills exactly `size` bytes. An end of file before that is a failure, and `out` then holds only
// the bytes that came.
bool FilterChild::read(char* out, std::size_t size, FilterWait& wait) {
    while (size > 0) {
        if (!from_child_) return false;
        pollfd watched{from_child_.get(), POLLIN, 0};
        if (!wait.until_ready(&watched, 1)) return false;
        const ssize_t n = ::read(from_child_.get(), out, size);
        if (n == 0) return false;
        if (n > 0) {
            out += n;
            size -= static_cast<std::size_t>(n);
        } else if (errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool FilterChild::exited_cleanly(FilterWait& wait) {
    if (pid_ < 0) return false;
    // Both ends close before the wait: a filter still reading sees end of file, and one still
    // writing gets a broken pipe instead of blocking forever on output nobody reads.
    close_input();
    close_output();
    if (pidfd_) {
        pollfd watched{pidfd_.get(), POLLIN, 0};
        if (!wait.until_ready(&watched, 1)) {
            stop();
            return false;
        }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            pid_ = -1;
            return false;
        }
    }
    // Once collected, the pid may be given to another process; -1 keeps the destructor from
    // signalling that one.
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void FilterChild::reap(bool terminate) {
    if (pid_ < 0) return;
    close_input();
    close_output();
    // When asked to terminate, the child gets no time to exit by itself. Otherwise closing its
    // input is the hint, and a filter that ignores both that and SIGTERM is killed after 10 + 5
    // seconds.
    const bool gone = !terminate && ended_within(pidfd_.get(), kExitGraceMilliseconds);
    if (!gone) {
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        if (!ended_within(pidfd_.get(), kTerminateGraceMilliseconds)) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
        }
    }
    // Needed after a kill as well, or the child stays a zombie. Until it is collected here it
    // keeps its pid, so the signals above cannot hit a stranger.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    pidfd_ = UniqueFd();
}

void FilterChild::stop() { reap(true); }

SigpipeHold::SigpipeHold() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before belongs to someone else, and the destructor must leave it
    // in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
}

SigpipeHold::~SigpipeHold() {
    // A SIGPIPE raised by our own write is taken off before the old mask returns, since unblocking
    // would deliver it. The zero timeout keeps this from waiting when none is pending.
    if (raised_ && !was_pending_) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

FilterDriverSettings read_filter_driver(git_config* config, const std::string& name) {
    FilterDriverSettings d;
    const std::string prefix = "filter." + name + ".";
    const auto clean = config::config_string(config, (prefix + "clean").c_str());
    const auto smudge = config::config_string(config, (prefix + "smudge").c_str());
    const auto process = config::config_string(config, (prefix + "process").c_str());
    const auto required = config::config_string(config, (prefix + "required").c_str());
    // An absent key and an empty value both end as empty text below, so `any` records whether one
    // of the four was found.
    d.any = clean || smudge || process || required;
    d.clean = clean.value_or("");
    d.smudge = smudge.value_or("");
    d.process = process.value_or("");
    d.required = required && config::config_bool(config, (prefix + "required").c_str(), false);
    return d;
}

// Puts the path in for %f, quoted for the shell, and turns %% into %. Reading goes left to right,
// so %%f gives a plain %f; a % before another character, or at the very end, stays as it is.
std::string expand_filter_command(std::string_view command, std::string_view path) {
    std::string out;
    out.reserve(command.size() + path.size() + 2);
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (command[i] != '%' || i + 1 == command.size()) {
            out += command[i];
            continue;
        }
        const char next = command[i + 1];
        if (next == '%') {
            out += '%';
            ++i;
        } else if (next == 'f') {
            out += '\'';
            for (const char c : path) {
                // These two characters leave the quotes and are escaped outside them: it's becomes
                // 'it'\''s'.
                if (c == '\'' || c == '!') {
                    out += "'\\";
                    out += c;
                    out += '\'';
                } else {
                    out += c;
                }
            }
            out += '\'';
            ++i;
        } else {
            out += '%';
        }
    }
    return out;
}

namespace {
// Zero stands for no limit set, so setting a limit of zero clears it too.
std::atomic<std::uint64_t> limit_for_tests{0};
}  // namespace

void set_filter_output_limit_for_tests(std::optional<std::uint64_t> limit) { limit_for_tests = limit.value_or(0); }

std::uint64_t spilled_output_limit() {
    const std::uint64_t set = limit_for_tests.load();
    return set != 0 ? set : UINT64_MAX;
}

// The smaller of the folder's free room and half the physical memory, but at least 64 MiB: 16 GiB
// of memory and 100 GiB free give 8 GiB, while 10 MiB free still gives 64 MiB.
std::uint64_t filter_output_limit(const std::string& folder) {
    if (const std::uint64_t set = limit_for_tests.load(); set != 0) return set;
    constexpr std::uint64_t kFloor = std::uint64_t{64} << 20;
    std::uint64_t limit = free_room(folder);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) limit = std::min(limit, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2);
    return std::max(limit, kFloor);
}

FilterResult run_filter_command(const std::string& command, const std::string& folder, std::string_view input,
                                const FilterWaiting& waiting, std::string_view path, std::uint64_t output_limit) {
    return run_filter_command(command, folder, input, waiting, path, FilterOutputPlace{{}, output_limit});
}

FilterResult run_filter_command(const std::string& command, const std::string& folder, std::string_view input,
                                const FilterWaiting& waiting, std::string_view path, const FilterOutputPlace& place) {
    FilterResult result;
    // Declared before the child, so SIGPIPE stays blocked until the child has been destroyed.
    SigpipeHold hold;
    auto child = FilterChild::start(command, folder);
    if (!child) {
        result.problem = fmt::format("cannot fork to run external filter '{}'", command);
        return result;
    }
    FilterWait wait(waiting, path);
    FilterOutput output(place);
    bool failed = false;
    bool refused = false;
    std::size_t written = 0;
    // The loop closes the input only after writing its last byte, which never comes here; a filter
    // reading to the end would wait forever.
    if (input.empty()) child->close_input();
    char buffer[64 * 1024];
    // Input and output take turns in one loop. Writing all the input first would deadlock with a
    // filter that answers as it reads: its output pipe fills, it stops reading, and both sides
    // wait.
    while (child->output() >= 0) {
        std::vector<pollfd> watched;
        watched.push_back({child->output(), POLLIN, 0});
        if (child->input() >= 0) watched.push_back({child->input(), POLLOUT, 0});
        if (!wait.until_ready(watched.data(), watched.size())) {
            failed = true;
            break;
        }
        if (watched.size() > 1 && watched[1].revents != 0) {
            const ssize_t n = ::write(child->input(), input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                if (written == input.size()) child->close_input();
            } else if (n < 0 && errno == EPIPE) {
                // The command stopped reading: what it wrote is its output.
                hold.note_raised();
                child->close_input();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                failed = true;
                child->close_input();
            }
        }
        if (watched[0].revents != 0) {
            const ssize_t n = ::read(child->output(), buffer, sizeof buffer);
            if (n > 0 && !output.append(std::string_view(buffer, static_cast<std::size_t>(n)))) {
                // More than it can hold (its limit, the disk, memory): this file's failure.
                failed = refused = true;
                break;
            } else if (n == 0) {
                child->close_output();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                failed = true;
                child->close_output();
            }
        }
    }
    if (failed) {
        child->stop();
    } else if (!child->exited_cleanly(wait)) {
        failed = true;
    }
    // A cancellation or a refusal also sets `failed`, so the more precise causes are asked first.
    // Output is handed over only after a clean exit; a partial one is dropped.
    result.cancelled = wait.cancelled();
    if (result.cancelled) {
        result.problem = "the operation was cancelled";
    } else if (refused) {
        result.too_large = true;
        result.problem = output.refusal_text(fmt::format("external filter '{}'", command), path);
    } else if (failed) {
        result.problem = fmt::format("external filter '{}' failed", command);
    } else {
        result.content = std::move(output);
    }
    return result;
}

}  // namespace git_logic::filters
