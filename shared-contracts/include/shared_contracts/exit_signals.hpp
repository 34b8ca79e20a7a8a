#pragma once
// The signals that ask a process to end: SIGTERM (a desktop logout, `kill`), SIGINT (Ctrl-C) and
// SIGHUP (its terminal closed). Their default action ends the process at once, in the middle of
// whatever it writes, leaving `.git/index.lock` and half a checkout behind; git instead removes
// its lock when such a signal arrives. A process that keeps an `ExitSignals` ends as it does when
// asked: the callback starts the normal exit (the running operation is cancelled, puts back what
// it wrote and lets its locks go), on a thread of its own.
//
// The handler only writes the signal's number to a pipe (all it may safely do); a thread reads
// the pipe and calls `on_signal`. The signals stay unblocked, so a program started from here
// (a filter, a terminal) gets the default actions back at its exec, as it should. At most one
// lives at a time; when it goes, the default actions come back.
#include <csignal>
#include <functional>
#include <thread>

namespace shared_contracts {

class ExitSignals {
public:
    // Called once per signal, in order, on the watching thread (never in the handler).
    using OnSignal = std::function<void(int signal_number)>;
    explicit ExitSignals(OnSignal on_signal);
    ~ExitSignals();
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

private:
    void watch();
    OnSignal on_signal_;
    int read_fd_ = -1;
    std::thread watcher_;
};

}  // namespace shared_contracts
