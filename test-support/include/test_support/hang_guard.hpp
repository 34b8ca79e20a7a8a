#pragma once
// Tests wait for events (a line printed, a port open, a file present, a process ended, a
// request arrived), never for a time: CI runs on crowded machines, where anything may take many
// times longer than on a quiet one. A bound on such a wait exists only to stop a hang; it is far
// above what the slowest machine takes, and whoever runs out of it says what was awaited.
// ctest's own per-test limit (STRAVEL_TEST_HANG_GUARD_SECONDS, 5 minutes) is longer still, so a
// hung wait fails with its own message first, and one stuck test costs no more than that.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace test_support {

inline constexpr std::chrono::minutes kHangGuard{3};

// "3 minutes", for messages that say how long was waited.
inline std::string hang_guard_text() { return std::to_string(kHangGuard.count()) + " minutes"; }

// Asks `ready` until it says yes: at once, then at growing intervals (a millisecond up to 10 ms),
// so a quick event is seen quickly and a slow one costs little. False only when `guard` ran out.
template <class Ready>
bool eventually(Ready&& ready, std::chrono::milliseconds guard = kHangGuard) {
    const auto until = std::chrono::steady_clock::now() + guard;
    std::chrono::milliseconds pause{1};
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return ready();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace test_support
