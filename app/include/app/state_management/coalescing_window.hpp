#pragma once
// The broadcaster's coalescing window as a pure state machine: times come from the caller.
//
// An intent-setting signal (RepoState, ProcessorStatus, AppSettings, RepositoryListUpdated)
// opens a window; every later signal of any kind joins it and moves its quiet deadline to 10 ms
// after itself. The window closes at that deadline, but never later than 100 ms after it opened,
// so a steady stream of signals cannot postpone every broadcast.
#include <chrono>
#include <cstdint>
#include <optional>

#include "app/state_management/state_signal.hpp"

namespace app::state_management {

// The stale sections of one window and how many intent signals joined after the first.
struct BroadcastIntent {
    bool repo_state = false;
    bool process_state = false;
    bool app_settings = false;
    bool repo_entries = false;
    std::int32_t additional_signals = 0;
    friend bool operator==(const BroadcastIntent&, const BroadcastIntent&) = default;
};

// Sets the flag of RepoState, ProcessorStatus, AppSettings or RepositoryListUpdated; returns
// whether the signal was one of those.
bool accumulate_intent(BroadcastIntent& intent, const StateSignal& signal);

class CoalescingWindow {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds kQuietPeriod{10};
    static constexpr std::chrono::milliseconds kMaxWait{100};

    bool is_open() const { return open_.has_value(); }

    // Any signal at `now`. An intent signal opens a window when none is open; inside an open
    // window every signal restarts the quiet period and intent signals add their flag.
    void on_signal(const StateSignal& signal, TimePoint now);

    // When the open window's broadcast is due.
    TimePoint deadline() const;

    // The window's intent when it is due at `now` (the window is then closed).
    std::optional<BroadcastIntent> close_if_due(TimePoint now);
    // Closes the window at once (the channel was closed).
    std::optional<BroadcastIntent> close_now();

private:
    struct Open {
        BroadcastIntent intent;
        TimePoint opened;
        TimePoint last_signal;
    };
    std::optional<Open> open_;
};

}  // namespace app::state_management
