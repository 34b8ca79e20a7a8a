#pragma once
// StateSignal: what the back end tells the state broadcaster, on the one state-signal channel
// of the process (bounded, 1000, many senders, the broadcaster the single receiver).
//
// Senders wait for room (`send` without a stop token) and log their own line when the channel
// is closed ("channel closed"); the broadcaster takes the signals in the order their sends
// completed. Never serialised.
#include <cstddef>
#include <utility>
#include <variant>

#include "shared_contracts/concurrency/bounded_queue.hpp"
#include "shared_contracts/operation_records.hpp"
#include "shared_contracts/state_payloads.hpp"

namespace app::state_management {

namespace state_signal {
// The open repository's view may have changed (files, branches, history head).
struct RepoState {
    friend bool operator==(const RepoState&, const RepoState&) = default;
};
// The processor status (or the last completion report) changed; carries the new status.
struct ProcessorStatus {
    shared_contracts::ProcessorStatus status;
    friend bool operator==(const ProcessorStatus&, const ProcessorStatus&) = default;
};
// The signed-in accounts in the settings changed.
struct AppSettings {
    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};
// A one-off notice for the page (CommandRejected).
struct BackendEvent {
    shared_contracts::BackendEvent event;
    friend bool operator==(const BackendEvent&, const BackendEvent&) = default;
};
// The opening or switching phase of a repository.
struct BroadcastAppRepoStatus {
    shared_contracts::AppRepoStatus status;
    friend bool operator==(const BroadcastAppRepoStatus&, const BroadcastAppRepoStatus&) = default;
};
// A complete state built by the sender.
struct BroadcastReadyPayload {
    shared_contracts::UnifiedStatePayload payload;
    friend bool operator==(const BroadcastReadyPayload&, const BroadcastReadyPayload&) = default;
};
// The list of known, open or provisioning repositories changed.
struct RepositoryListUpdated {
    friend bool operator==(const RepositoryListUpdated&, const RepositoryListUpdated&) = default;
};
}  // namespace state_signal

using StateSignal =
    std::variant<state_signal::RepoState, state_signal::ProcessorStatus, state_signal::AppSettings,
                 state_signal::BackendEvent, state_signal::BroadcastAppRepoStatus,
                 state_signal::BroadcastReadyPayload, state_signal::RepositoryListUpdated>;

inline constexpr std::size_t kStateSignalChannelCapacity = 1000;

using StateSender = shared_contracts::concurrency::QueueSender<StateSignal>;
using StateReceiver = shared_contracts::concurrency::QueueReceiver<StateSignal>;

// The process's state-signal channel.
inline std::pair<StateSender, StateReceiver> make_state_signal_channel() {
    return shared_contracts::concurrency::bounded_queue<StateSignal>(kStateSignalChannelCapacity);
}

}  // namespace app::state_management
