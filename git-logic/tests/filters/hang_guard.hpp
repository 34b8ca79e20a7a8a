#pragma once
// A guard against a step that never ends: when the guarded scope has not ended within its bound
// (minutes above what it needs), the test binary stops with a message, so that a hang is a
// failure instead of a stuck run, told before ctest's own limit stops the test. It measures nothing: a step that ends in time passes whatever
// it took.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "test_support/hang_guard.hpp"

class HangGuard {
public:
    explicit HangGuard(std::string what, std::chrono::seconds bound = test_support::kHangGuard)
        : what_(std::move(what)), watcher_([this, bound] {
              std::unique_lock lock(mutex_);
              if (ended_.wait_for(lock, bound, [this] { return done_; })) return;
              std::fprintf(stderr, "HANG: %s did not end\n", what_.c_str());
              std::fflush(stderr);
              std::_Exit(3);
          }) {}
    ~HangGuard() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        watcher_.join();
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watcher_;
};
