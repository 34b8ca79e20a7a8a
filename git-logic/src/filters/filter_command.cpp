#include "git_logic/filters/filter_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "git_logic/config/config_values.hpp"
#include "git_logic/worktree/worktree_path.hpp"

extern char** environ;

namespace git_logic::filters {
namespace {

using worktree::UniqueFd;

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

bool make_filter_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
    return true;
}

SigpipeHold::SigpipeHold() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
}

SigpipeHold::~SigpipeHold() {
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

pid_t start_filter_shell(const std::string& command, const std::string& folder, int input, int output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe_only);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string shell = "/bin/sh", dash_c = "-c", script = command, name = command;
    char* argv[] = {shell.data(), dash_c.data(), script.data(), name.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool filter_exited_cleanly(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

FilterDriverSettings read_filter_driver(git_config* config, const std::string& name) {
    FilterDriverSettings d;
    const std::string prefix = "filter." + name + ".";
    const auto clean = config::config_string(config, (prefix + "clean").c_str());
    const auto smudge = config::config_string(config, (prefix + "smudge").c_str());
    const auto process = config::config_string(config, (prefix + "process").c_str());
    const auto required = config::config_string(config, (prefix + "required").c_str());
    d.any = clean || smudge || process || required;
    d.clean = clean.value_or("");
    d.smudge = smudge.value_or("");
    d.process = process.value_or("");
    d.required = required && config::config_bool(config, (prefix + "required").c_str(), false);
    return d;
}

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

std::optional<std::string> run_filter_command(const std::string& command, const std::string& folder,
                                              std::string_view input) {
    UniqueFd child_in, to_child, from_child, child_out;
    if (!make_filter_pipe(child_in, to_child) || !make_filter_pipe(from_child, child_out)) return std::nullopt;
    if (!set_nonblocking(to_child.get()) || !set_nonblocking(from_child.get())) return std::nullopt;

    SigpipeHold hold;
    const pid_t pid = start_filter_shell(command, folder, child_in.get(), child_out.get());
    if (pid < 0) return std::nullopt;
    child_in = UniqueFd();
    child_out = UniqueFd();

    std::string output;
    bool failed = false;
    std::size_t written = 0;
    if (input.empty()) to_child = UniqueFd();
    char buffer[64 * 1024];
    while (from_child) {
        std::vector<pollfd> watched;
        watched.push_back({from_child.get(), POLLIN, 0});
        if (to_child) watched.push_back({to_child.get(), POLLOUT, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (to_child && watched.size() > 1 && watched[1].revents != 0) {
            const ssize_t n = ::write(to_child.get(), input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                if (written == input.size()) to_child = UniqueFd();
            } else if (n < 0 && errno == EPIPE) {
                // The command stopped reading: what it wrote is its output.
                hold.note_raised();
                to_child = UniqueFd();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                failed = true;
                to_child = UniqueFd();
            }
        }
        if (watched[0].revents != 0) {
            const ssize_t n = ::read(from_child.get(), buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                from_child = UniqueFd();
            } else if (errno != EAGAIN && errno != EINTR) {
                failed = true;
                from_child = UniqueFd();
            }
        }
    }
    to_child = UniqueFd();
    const bool clean = filter_exited_cleanly(pid);
    if (failed || !clean) return std::nullopt;
    return output;
}

}  // namespace git_logic::filters
