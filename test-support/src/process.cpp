/*
 * Runs child programs for tests in two ways on top of one spawn step. run_process feeds stdin,
 * gathers stdout and stderr to their end and returns the exit status, while BackgroundProcess
 * keeps a child going and hands out its stdout line by line until stop ends it. Both report death
 * by a signal as 128 plus its number. A descriptor or pid of -1 means closed or already reaped, so
 * closing or stopping twice does nothing.
 */
#include "test_support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test_support {
namespace {

// Entries in extra win over inherited ones, and the map keeps one entry per name. The split is at
// the first '=', so "A=b=c" is A with the value "b=c".
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The pointers lead into items, which must outlive the result and stay unchanged; the closing null
// is what exec expects.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        // Close-on-exec keeps stray pipe ends out of children. A child holding the write end of
        // its own stdin would never see it end. The dup2 copies made in spawn lose the flag and
        // stay open.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    }
    ~Pipe() { close_both(); }
    void close_read() { if (fds[0] >= 0) { ::close(fds[0]); fds[0] = -1; } }
    void close_write() { if (fds[1] >= 0) { ::close(fds[1]); fds[1] = -1; } }
    void close_both() { close_read(); close_write(); }
};

// A null in gives the child /dev/null as stdin, and a null err leaves it this process's stderr.
int spawn(const std::vector<std::string>& argv, const ProcessOptions& options, Pipe* in, Pipe& out, Pipe* err) {
    if (argv.empty()) throw std::invalid_argument("empty argument vector");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in) posix_spawn_file_actions_adddup2(&actions, in->fds[0], 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    if (err) posix_spawn_file_actions_adddup2(&actions, err->fds[1], 2);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    std::vector<std::string> args = argv;
    auto env = merged_environment(options.env);
    auto c_args = c_strings(args);
    auto c_env = c_strings(env);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

int wait_exit(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: a child ended by SIGTERM, signal 15, gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Pipe in, out, err;
    int pid = spawn(argv, options, &in, out, &err);
    in.close_read();
    // While this process holds a write end, reading that pipe would never reach its end.
    out.close_write();
    err.close_write();

    ProcessResult result;
    std::string_view pending = options.stdin_data;
    if (pending.empty()) in.close_write();
    else fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
    // A child may exit without reading its input; the write then fails with EPIPE instead of
    // killing the test. The setting stays in force for the whole process.
    signal(SIGPIPE, SIG_IGN);

    char buf[65536];
    // Ends once both outputs are closed by everyone holding them, including processes the child
    // started, and not merely when the child exits.
    while (out.fds[0] >= 0 || err.fds[0] >= 0) {
        std::vector<pollfd> fds;
        if (out.fds[0] >= 0) fds.push_back({out.fds[0], POLLIN, 0});
        if (err.fds[0] >= 0) fds.push_back({err.fds[0], POLLIN, 0});
        if (in.fds[1] >= 0) fds.push_back({in.fds[1], POLLOUT, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == in.fds[1]) {
                ssize_t n = ::write(p.fd, pending.data(), pending.size());
                if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
                // The reader has gone, so the rest of the input is dropped and the pipe is closed
                // below.
                if (n < 0 && errno != EAGAIN) pending = {};
                if (pending.empty()) in.close_write();
                continue;
            }
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) {
                if (p.fd == out.fds[0]) out.close_read(); else err.close_read();
                continue;
            }
            (p.fd == out.fds[0] ? result.out : result.err).append(buf, static_cast<size_t>(n));
        }
    }
    // Input may still be unsent here; closing the pipe lets a child that waits for the end of its
    // stdin finish before it is waited for.
    in.close_write();
    result.exit_code = wait_exit(pid);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Pipe out;
    pid_ = spawn(argv, options, nullptr, out, nullptr);
    out.close_write();
    out_fd_ = out.fds[0];
    // The descriptor now belongs to out_fd_; without this, Pipe's destructor would close it.
    out.fds[0] = -1;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

// Returns the next line without its newline, or nothing on timeout or end of output. Text after
// the last newline stays in buffer_ and is not returned. Lines already buffered are served even
// after the pipe has closed.
std::optional<std::string> BackgroundProcess::read_line(std::chrono::milliseconds guard) {
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (true) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (out_fd_ < 0) return std::nullopt;
        // Recomputed each round, so output arriving in pieces cannot stretch the wait past the
        // guard.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0) {
            ::close(out_fd_);
            out_fd_ = -1;
            continue;
        }
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

std::string BackgroundProcess::expect_line(const std::string& what) {
    const auto started = std::chrono::steady_clock::now();
    if (auto line = read_line()) return *line;
    // read_line gives nothing both for a timeout and for ended output, so the elapsed time tells
    // them apart.
    if (std::chrono::steady_clock::now() - started >= kHangGuard)
        throw std::runtime_error("waited " + hang_guard_text() + " for " + what + " and nothing came (a hang)");
    throw std::runtime_error("waited for " + what + ", but its output ended first" +
                             (running() ? "" : " (it ended with status " + std::to_string(exit_code_.value_or(-1)) + ")"));
}

bool BackgroundProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return true;
    exit_code_ = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    // Once reaped, the pid may be given to another process, so stop must not signal it.
    pid_ = -1;
    return false;
}

void BackgroundProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // This wait has no deadline: the child has to end on SIGTERM.
        wait_exit(pid_);
        pid_ = -1;
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
    }
}

}  // namespace test_support
