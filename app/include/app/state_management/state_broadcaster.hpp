#pragma once
// StateBroadcaster: the single receiver of the state-signal channel and the only source of the
// page's two state events. Kinds that carry a finished value are emitted at once; the kinds that
// only mark a section stale are coalesced (coalescing_window.hpp) into one recomputed
// UnifiedStatePayload per window.
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/state_management/coalescing_window.hpp"
#include "app/state_management/state_signal.hpp"
#include "shared_contracts/persisted_records.hpp"
#include "shared_contracts/state_payloads.hpp"

namespace app::state_management {

inline constexpr const char* kBroadcasterLogTarget = "git_stravel::state_management::broadcaster";
inline constexpr std::string_view kStateChangedEvent = "Tauri-State-Changed";
inline constexpr std::string_view kBackendEventName = "Tauri-Backend-Event";

// Hands one event (its name and compact JSON) to every web view; the framework's error text on
// failure.
using EventSink = std::function<std::expected<void, std::string>(std::string_view event, std::string json)>;

std::expected<void, std::string> emit_state_changed(const EventSink& sink, const shared_contracts::UnifiedStatePayload& payload);
std::expected<void, std::string> emit_backend_event(const EventSink& sink, const shared_contracts::BackendEvent& event);

// What a broadcast reads of the open repository.
class RepositoryView {
public:
    virtual ~RepositoryView() = default;
    // Recomputes and caches the repository view; the error's text on failure.
    virtual std::expected<void, std::string> compute_and_cache_repo_state() = 0;
    // The repository, process and phase sections.
    virtual shared_contracts::UnifiedStatePayload unified_state() = 0;
    // The processor status and the last completion report, read together.
    virtual shared_contracts::ProcessStatePayload process_state() = 0;
};

// What a broadcast reads of the application.
class BroadcastSource {
public:
    virtual ~BroadcastSource() = default;
    virtual shared_contracts::SettingsState load_settings() = 0;
    virtual std::vector<shared_contracts::RepositoryEntry> repository_entries() = 0;
    virtual std::shared_ptr<RepositoryView> active_repository() = 0;
};

// The empty repository state sent when no repository is open.
shared_contracts::RepoStatePayload empty_repo_state();

// The payload of one window: sections filled in the order settings, entries, repository/process.
shared_contracts::UnifiedStatePayload build_broadcast_payload(const BroadcastIntent& intent, BroadcastSource& source);

class StateBroadcaster {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    StateBroadcaster(EventSink sink, StateReceiver receiver, std::shared_ptr<BroadcastSource> source,
                     Clock clock = {});

    // Until the channel is closed (every sender gone) or `stop` is requested.
    void run(std::stop_token stop = {});

private:
    void emit_immediate(StateSignal& signal, bool in_window);
    void broadcast(const BroadcastIntent& intent);

    EventSink sink_;
    StateReceiver receiver_;
    std::shared_ptr<BroadcastSource> source_;
    Clock clock_;
};

// Starts the broadcaster on a thread of its own; the thread is stopped and joined with the handle.
std::jthread start_state_broadcaster(StateBroadcaster broadcaster);

}  // namespace app::state_management
