#pragma once
// The leading and trailing edges of the file watcher as a pure state machine: times come from
// the caller.
//
// A relevant change fires at once when more than 250 ms have passed since the last immediate
// fire (the first one is counted from the moment the watcher became active), and every change
// (re)arms one trailing fire 250 ms after it. A burst thus gives one immediate fire per 250 ms
// and one trailing fire when it settles.
#include <chrono>
#include <optional>

namespace app::file_watcher {

class EdgeDebouncer {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds kDebounce{250};

    explicit EdgeDebouncer(TimePoint active_since) : last_immediate_fire_(active_since) {}

    // A relevant change at `now`; true when the leading edge fires.
    bool on_relevant_event(TimePoint now) {
        trailing_deadline_ = now + kDebounce;
        if (now - last_immediate_fire_ > kDebounce) {
            last_immediate_fire_ = now;
            return true;
        }
        return false;
    }

    // When the pending trailing fire is due; nothing when none is armed.
    std::optional<TimePoint> trailing_deadline() const { return trailing_deadline_; }

    // True (and disarmed) when the trailing fire is due at `now`.
    bool take_trailing_if_due(TimePoint now) {
        if (!trailing_deadline_ || now < *trailing_deadline_) return false;
        trailing_deadline_.reset();
        return true;
    }

private:
    TimePoint last_immediate_fire_;
    std::optional<TimePoint> trailing_deadline_;
};

}  // namespace app::file_watcher
