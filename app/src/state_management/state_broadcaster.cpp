/*
 * Turns a queue of state signals into events on a sink, merging bursts so that several changes
 * cost one broadcast. The loop hands each received signal to a coalescing window. If the window
 * stays shut, the signal is emitted at once; if it opens, the loop gathers signals until the
 * deadline and then builds a single payload from the source. Signals that carry their own content
 * still go out while a window is open. Failures to emit are logged and do not end the loop; a stop
 * request or a closed channel does.
 */
#include "app/state_management/state_broadcaster.hpp"

#include "app/logging.hpp"
#include "shared_contracts/concurrency/mailbox.hpp"
#include "shared_contracts/debug_format.hpp"
#include "shared_contracts/json_writer.hpp"

namespace app::state_management {
namespace sc = shared_contracts;

namespace {

spdlog::logger& log() { return target_logger(kBroadcasterLogTarget); }

}  // namespace

// Hands the sink's own error back unlogged, so that each caller can log it with its own context.
std::expected<void, std::string> emit_state_changed(const EventSink& sink, const sc::UnifiedStatePayload& payload) {
    return sink(kStateChangedEvent, payload.serialize());
}

std::expected<void, std::string> emit_backend_event(const EventSink& sink, const sc::BackendEvent& event) {
    return sink(kBackendEventName, sc::to_json(event));
}

// Sent when no repository is active. The fields hold explicit empty values, so the receiver gets a
// state that replaces the last repository's instead of a payload without one.
sc::RepoStatePayload empty_repo_state() {
    sc::RepoStatePayload state;
    state.view_model.workspace_head = std::nullopt;
    state.view_model.git_repo_state = sc::GitRepoState{};
    state.view_model.lfs_status = sc::LfsStatus::NotUsed;
    state.view_model.has_remotes = false;
    return state;
}

// Fills just the parts the intent asks for and leaves the others unset. With an active repository,
// an intent of repo_state alone yields three parts: repo_state, process_state and app_repo_status.
sc::UnifiedStatePayload build_broadcast_payload(const BroadcastIntent& intent, BroadcastSource& source) {
    sc::UnifiedStatePayload payload;
    if (intent.app_settings) {
        payload.app_settings = sc::AppSettingsPayload{source.load_settings().authenticated_accounts};
    }
    if (intent.repo_entries) payload.repository_entries = source.repository_entries();
    if (auto repository = source.active_repository()) {
        if (intent.repo_state) {
            // A failed computation is logged and the broadcast goes on with what unified_state()
            // holds. The call has to come first, because the state read below is taken from the
            // repository afterwards.
            if (auto computed = repository->compute_and_cache_repo_state(); !computed) {
                log().error("Failed to compute repo state: {}", computed.error());
            }
            sc::UnifiedStatePayload state = repository->unified_state();
            payload.repo_state = std::move(state.repo_state);
            payload.process_state = std::move(state.process_state);
            payload.app_repo_status = std::move(state.app_repo_status);
        } else if (intent.process_state) {
            payload.process_state = repository->process_state();
        }
    } else {
        // Without a repository the parts asked for are still sent, with empty values. As in the
        // branch above, repo_state brings the process state along.
        if (intent.process_state || intent.repo_state) payload.process_state = sc::ProcessStatePayload{};
        if (intent.repo_state) {
            payload.repo_state = empty_repo_state();
            payload.app_repo_status = sc::AppRepoStatus{sc::app_repo_status::None{}};
        }
    }
    return payload;
}

StateBroadcaster::StateBroadcaster(EventSink sink, StateReceiver receiver, std::shared_ptr<BroadcastSource> source,
                                   Clock clock)
    : sink_(std::move(sink)), receiver_(std::move(receiver)), source_(std::move(source)), clock_(std::move(clock)) {
    // An empty clock falls back to the steady one, which changes of the wall time do not move, so
    // window deadlines hold.
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// Handles the three signal kinds that carry their own content; other kinds pass through without
// effect, as the window has already noted them. in_window changes the logging, not what is sent.
void StateBroadcaster::emit_immediate(StateSignal& signal, bool in_window) {
    if (auto* ready = std::get_if<state_signal::BroadcastReadyPayload>(&signal)) {
        if (!in_window) log().debug("Handling immediate broadcast for ready-built payload");
        if (auto sent = emit_state_changed(sink_, ready->payload); !sent) {
            log().error(fmt::runtime(in_window ? "Failed to emit ReadyPayload during coalescing: {}"
                                               : "Failed to emit BroadcastReadyPayload: {}"),
                        sent.error());
        } else if (!in_window) {
            log().debug("Broadcasted ready-built UnifiedStatePayload");
        }
    } else if (auto* status = std::get_if<state_signal::BroadcastAppRepoStatus>(&signal)) {
        if (!in_window) log().debug("Handling immediate broadcast for AppRepoStatus: {}", sc::debug_string(status->status));
        sc::UnifiedStatePayload payload;
        payload.app_repo_status = status->status;
        if (auto sent = emit_state_changed(sink_, payload); !sent) {
            log().error(fmt::runtime(in_window ? "Failed to emit AppRepoStatus during coalescing: {}"
                                               : "Failed to emit AppRepoStatus broadcast: {}"),
                        sent.error());
        }
    } else if (auto* event = std::get_if<state_signal::BackendEvent>(&signal)) {
        if (!in_window) log().debug("Handling ephemeral BackendEvent: {}", sc::debug_string(event->event));
        if (auto sent = emit_backend_event(sink_, event->event); !sent) {
            log().error(fmt::runtime(in_window ? "Failed to emit BackendEvent during coalescing: {}"
                                               : "Failed to emit BackendEvent: {}"),
                        sent.error());
        }
    }
}

// Reads the source now, at the end of the window, so the payload shows the state after the merged
// changes and not the state at the first signal. A payload that fails to go out is not tried
// again.
void StateBroadcaster::broadcast(const BroadcastIntent& intent) {
    if (intent.additional_signals > 0) {
        log().debug("Coalesced {} additional signals during window", intent.additional_signals);
    }
    const sc::UnifiedStatePayload payload = build_broadcast_payload(intent, *source_);
    if (auto sent = emit_state_changed(sink_, payload); !sent) {
        log().error("Failed to emit state: {}", sent.error());
        return;
    }
    log().debug("Broadcasted UnifiedStatePayload - repo_state: {}, process_state: {}, app_settings: {}, repo_entries: {}",
                payload.repo_state.has_value(), payload.process_state.has_value(), payload.app_settings.has_value(),
                payload.repository_entries ? payload.repository_entries->size() : 0);
}

void StateBroadcaster::run(std::stop_token stop) {
    log().info("StateBroadcaster (Coalescing) task started.");
    CoalescingWindow window;
    bool closed = false;
    auto box = sc::concurrency::Mailbox::random_start();
    std::optional<StateSignal> received;
    // The handlers just record what arrived; the loop acts on it after the wait returns. Each wait
    // is preceded by a reset of received, so a value found there belongs to that wait.
    box.on_queue(receiver_, [&](StateSignal s) { received = std::move(s); }, [&] { closed = true; });

    while (!stop.stop_requested()) {
        // Idle: one signal at a time.
        received.reset();
        // A false result without closed means a stop. Closing is kept apart from it so that the
        // shutdown gets logged.
        if (!box.wait(stop) && !closed) return;  // stopped
        if (closed) {
            log().error("StateBroadcaster signal channel closed. Shutting down.");
            log().warn("StateBroadcaster task is shutting down.");
            return;
        }
        window.on_signal(*received, clock_());
        if (!window.is_open()) {
            emit_immediate(*received, false);
            continue;
        }
        // Coalescing until the window is due.
        for (;;) {
            received.reset();
            const auto fired = box.wait_until(window.deadline(), stop);
            // A stop drops what the window has gathered, whereas a closed channel below still
            // sends it.
            if (stop.stop_requested()) return;
            if (closed) {
                log().error("StateBroadcaster signal channel closed during coalescing");
                // After this last broadcast the outer loop runs again with closed still set, and
                // there logs the shutdown and returns.
                if (auto intent = window.close_now()) broadcast(*intent);
                break;
            }
            if (fired && received) {
                // The window merges the signal into its intent; one with its own content also goes
                // out now, ahead of the merged broadcast.
                window.on_signal(*received, clock_());
                emit_immediate(*received, true);
                continue;
            }
            // Yields nothing if the wait ended before the deadline, and the loop then waits again.
            if (auto intent = window.close_if_due(clock_())) {
                broadcast(*intent);
                break;
            }
        }
    }
}

std::jthread start_state_broadcaster(StateBroadcaster broadcaster) {
    // The thread owns the broadcaster. Destroying the returned jthread requests a stop and joins,
    // so the caller must keep it for as long as broadcasts are wanted.
    return std::jthread([b = std::move(broadcaster)](std::stop_token stop) mutable { b.run(stop); });
}

}  // namespace app::state_management
