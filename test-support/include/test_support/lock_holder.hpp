#pragma once
// A second program holding a file's flock until stopped, as `flock settings.json.lock sleep 600`
// does after an instance stopped in the middle of a save; and a way to run code that must not
// wait for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>

#include "test_support/hang_guard.hpp"
#include "test_support/process.hpp"

namespace test_support {

class LockHolder {
public:
    // Returns once the lock is held. Only the flock process holds it (its child, which keeps it
    // running, does not, and ends soon after it), so stopping it lets go.
    explicit LockHolder(const std::filesystem::path& lock_file)
        : process_({"flock", "-o", lock_file.string(), "sh", "-c", "echo held; exec tail --pid=$PPID -f /dev/null"}) {
        if (process_.expect_line("flock to hold " + lock_file.string()) != "held")
            ADD_FAILURE() << "flock did not say it holds " << lock_file;
    }
    int pid() const { return process_.pid(); }
    void stop() { process_.stop(); }

private:
    BackgroundProcess process_;
};

// Runs `work` on a thread of its own. Waiting for a lock forever would hang it: when it has not
// ended within the hang guard, `let_go` makes the holders let go so that it can end, and the test
// fails.
inline void without_waiting_for(const std::function<void()>& let_go, const std::function<void()>& work) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(kHangGuard) != std::future_status::ready) {
        ADD_FAILURE() << "waited " << hang_guard_text() << " for a lock another program holds";
        let_go();
    }
    done.get();
}

}  // namespace test_support
