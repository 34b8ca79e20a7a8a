#include "shared_contracts/exit_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace shared_contracts {

namespace {

// The write end of the pipe, for the handler; -1 while no ExitSignals lives.
volatile std::sig_atomic_t g_write_fd = -1;

// The stop byte the destructor writes; signal numbers are never 0.
constexpr unsigned char kStop = 0;

extern "C" void on_exit_signal(int signal_number) {
    const int saved = errno;
    const int fd = g_write_fd;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal_number);
        // Async-signal-safe; a full pipe (signals far faster than they are read) drops this one.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

ExitSignals::ExitSignals(OnSignal on_signal) : on_signal_(std::move(on_signal)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the pipe for exit signals");
    read_fd_ = fds[0];
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_write_fd = fds[1];
    watcher_ = std::thread([this] { watch(); });
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int s : kSignals) ::sigaction(s, &action, nullptr);
}

ExitSignals::~ExitSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int s : kSignals) ::sigaction(s, &action, nullptr);
    const int write_fd = g_write_fd;
    // Blocking now: the stop byte must arrive.
    ::fcntl(write_fd, F_SETFL, 0);
    [[maybe_unused]] const ssize_t n = ::write(write_fd, &kStop, 1);
    watcher_.join();
    g_write_fd = -1;
    ::close(write_fd);
    ::close(read_fd_);
}

void ExitSignals::watch() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(read_fd_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kStop) return;
        try {
            on_signal_(byte);
        } catch (...) {
            std::fputs("exit signal: the handler failed\n", stderr);
        }
    }
}

}  // namespace shared_contracts
