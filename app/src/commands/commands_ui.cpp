/*
 * Serves the page itself: it starts the state broadcasts, loads and saves workspace layout and
 * settings, and opens a terminal in the active repository. The first ready signal takes the state
 * receiver and starts a broadcaster thread in the slot; a later one finds no receiver and queues
 * signals for the running broadcaster. Loads answer at once from persistence, while saves hand
 * over a callback that answers when the result is known.
 */
#include "app/commands/commands_ui.hpp"

#include "app/commands/command_args.hpp"
#include "app/commands/external_terminal.hpp"
#include "app/logging.hpp"

namespace app::commands {
namespace sc = shared_contracts;
namespace sm = app::state_management;
namespace {

spdlog::logger& log() { return target_logger(kUiLogTarget); }

using Outcome = std::expected<boost::json::value, Refusal>;

}  // namespace

// A slot holds at most one thread. While one is held, another start returns false and the
// broadcaster passed in is dropped; after stop the slot can be filled again.
bool BroadcasterSlot::start(sm::StateBroadcaster broadcaster) {
    std::scoped_lock lock(mutex_);
    if (thread_) return false;
    thread_.emplace(sm::start_state_broadcaster(std::move(broadcaster)));
    return true;
}

// The thread is swapped out under the lock but joined outside it, so a concurrent start or stop
// does not wait for the broadcaster to finish. A second stop finds the slot empty and returns at
// once, even if the first is still joining.
void BroadcasterSlot::stop() {
    std::optional<std::jthread> thread;
    {
        std::scoped_lock lock(mutex_);
        thread.swap(thread_);
    }
    if (thread) {
        // The request must precede the join, which would otherwise wait for a thread that has not
        // been told to end.
        thread->request_stop();
        thread->join();
    }
}

// The sink gets JSON as text but the window takes a value, so the text is parsed again. If parsing
// fails, its message is returned and nothing is emitted. The captured pointer keeps the window
// alive as long as a copy of the sink exists.
sm::EventSink window_event_sink(std::shared_ptr<host::HostWindow> window) {
    return [window = std::move(window)](std::string_view event, std::string json) -> std::expected<void, std::string> {
        boost::system::error_code ec;
        boost::json::value payload = boost::json::parse(json, ec);
        if (ec) return std::unexpected(ec.message());
        window->emit(std::string(event), std::move(payload));
        return {};
    };
}

void frontend_ready(sm::GlobalAppStateHandle state, BroadcasterSlot& slot, const sm::EventSink& sink) {
    log().info("Received 'frontend_ready' signal from UI. Creating broadcaster.");
    if (auto receiver = state->services->take_state_receiver()) {
        auto source = sm::make_broadcast_source(state);
        slot.start(sm::StateBroadcaster(sink, std::move(*receiver), std::move(source)));
        log().info("StateBroadcaster created and started");
        return;
    }
    // A reloaded page (or a restarted web process) starts from nothing: the broadcaster already
    // runs, so it is asked for every section again.
    log().info("StateBroadcaster already running; sending the whole state to the page again");
    const auto& sender = state->services->state_sender;
    for (sm::StateSignal signal : {sm::StateSignal{sm::state_signal::AppSettings{}},
                                   sm::StateSignal{sm::state_signal::RepositoryListUpdated{}},
                                   sm::StateSignal{sm::state_signal::RepoState{}}}) {
        // Stops at the first failure: the signals share one channel, and once it is closed the
        // remaining ones could not be delivered either.
        if (!sender.send(std::move(signal))) {
            log().error("Failed to request a full state broadcast: channel closed");
            return;
        }
    }
}

// Only the panel sizes are taken from what the page sent; its other workspace fields are not
// passed on.
void save_workspace_layout(const sm::GlobalAppState& state, const sc::WorkspaceState& sent, SaveAnswer answer) {
    state.repository_manager->persist_workspace_layout(sent.panel_sizes, std::move(answer));
}

void save_page_settings(const sm::GlobalAppState& state, sc::SettingsState sent, SaveAnswer answer) {
    // The page's copy of the accounts may be stale (a sign-in may just have added one): the
    // file's own list is kept.
    state.services->persistence->settings_edits().submit(
        [sent = std::move(sent)](sc::SettingsState& settings) mutable {
            // Works on a copy so that the edit still holds the page's full settings if it is
            // applied again. The accounts must be moved out of the current settings before the
            // assignment below overwrites them.
            sc::SettingsState changed = sent;
            changed.authenticated_accounts = std::move(settings.authenticated_accounts);
            settings = std::move(changed);
            return true;
        },
        std::move(answer));
}

void install_ui_commands(host::CommandDispatcher& dispatcher, sm::GlobalAppStateHandle state,
                         std::shared_ptr<BroadcasterSlot> slot, sm::EventSink sink) {
    dispatcher.set_handler("frontend_ready", make_handler([state, slot, sink](const CallArgs&) -> Outcome {
                               frontend_ready(state, *slot, sink);
                               return nullptr;
                           }));
    dispatcher.set_handler("load_workspace_state", make_handler([state](const CallArgs&) -> Outcome {
                               return json_value_of(state->services->persistence->load_workspace());
                           }));
    // The saves are answered once they have landed; their lane is free meanwhile.
    auto answer_save = [](Answer answer) {
        // Adapts a save result to a command answer: an error text becomes a refusal, success
        // becomes null. The callback owns the answer, since the handler has returned by the time a
        // later save reports.
        return [answer = std::move(answer)](const std::expected<void, std::string>& saved) {
            if (!saved) return answer(std::unexpected(saved.error()));
            answer(nullptr);
        };
    };
    dispatcher.set_handler("save_workspace_state",
                           make_deferred_handler([state, answer_save](const CallArgs& args, Answer answer) {
                               auto sent = args.take<sc::WorkspaceState>("state");
                               // No save is submitted on this path, so the answer has to be given
                               // here; otherwise the page would get no reply.
                               if (!sent) return answer(std::unexpected(sent.error()));
                               save_workspace_layout(*state, *sent, answer_save(std::move(answer)));
                           }));
    dispatcher.set_handler("load_settings", make_handler([state](const CallArgs&) -> Outcome {
                               return json_value_of(state->services->persistence->load_settings());
                           }));
    dispatcher.set_handler("save_settings",
                           make_deferred_handler([state, answer_save](const CallArgs& args, Answer answer) {
                               auto sent = args.take<sc::SettingsState>("state");
                               if (!sent) return answer(std::unexpected(sent.error()));
                               save_page_settings(*state, std::move(*sent), answer_save(std::move(answer)));
                           }));
    dispatcher.set_handler("open_external_terminal", make_handler([state](const CallArgs&) -> Outcome {
                               auto context = state->repository_manager->active_context();
                               // The terminal opens in the active repository's directory, so
                               // without one there is nowhere to start it.
                               if (!context) return std::unexpected(sc::BackendError::generic("No repository open"));
                               if (auto opened = open_terminal_in(context->path); !opened)
                                   return std::unexpected(sc::BackendError::generic(opened.error()));
                               return nullptr;
                           }));
}

}  // namespace app::commands
