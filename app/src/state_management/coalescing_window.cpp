/*
 * Merges bursts of state signals into one broadcast intent. The first mergeable signal opens a
 * window, and it falls due after a quiet period or at the maximum wait, whichever comes first.
 * Callers pass in the time and collect the intent by closing the window.
 */
#include "app/state_management/coalescing_window.hpp"

#include <algorithm>

namespace app::state_management {

bool accumulate_intent(BroadcastIntent& intent, const StateSignal& signal) {
    if (std::holds_alternative<state_signal::RepoState>(signal)) {
        intent.repo_state = true;
    } else if (std::holds_alternative<state_signal::ProcessorStatus>(signal)) {
        intent.process_state = true;
    } else if (std::holds_alternative<state_signal::AppSettings>(signal)) {
        intent.app_settings = true;
    } else if (std::holds_alternative<state_signal::RepositoryListUpdated>(signal)) {
        intent.repo_entries = true;
    } else {
        return false;
    }
    return true;
}

void CoalescingWindow::on_signal(const StateSignal& signal, TimePoint now) {
    if (!open_) {
        BroadcastIntent intent;
        if (!accumulate_intent(intent, signal)) return;  // immediate kinds alone open nothing
        open_ = Open{intent, now, now};
        return;
    }
    // The opening signal is not counted, so three mergeable signals add 2. Other kinds add
    // nothing, yet they too restart the quiet period.
    if (accumulate_intent(open_->intent, signal)) ++open_->intent.additional_signals;
    open_->last_signal = now;
}

CoalescingWindow::TimePoint CoalescingWindow::deadline() const {
    // With no window open the deadline lies as far off as time allows, so it never comes due.
    if (!open_) return TimePoint::max();
    return std::min(open_->last_signal + kQuietPeriod, open_->opened + kMaxWait);
}

std::optional<BroadcastIntent> CoalescingWindow::close_if_due(TimePoint now) {
    if (!open_ || now < deadline()) return std::nullopt;
    return close_now();
}

std::optional<BroadcastIntent> CoalescingWindow::close_now() {
    if (!open_) return std::nullopt;
    BroadcastIntent intent = open_->intent;
    open_.reset();
    return intent;
}

}  // namespace app::state_management
