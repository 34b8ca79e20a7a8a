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

bool BroadcasterSlot::start(sm::StateBroadcaster broadcaster) {
    std::scoped_lock lock(mutex_);
    if (thread_) return false;
    thread_.emplace(sm::start_state_broadcaster(std::move(broadcaster)));
    return true;
}

void BroadcasterSlot::stop() {
    std::optional<std::jthread> thread;
    {
        std::scoped_lock lock(mutex_);
        thread.swap(thread_);
    }
    if (thread) {
        thread->request_stop();
        thread->join();
    }
}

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
        if (!sender.send(std::move(signal))) {
            log().error("Failed to request a full state broadcast: channel closed");
            return;
        }
    }
}

std::expected<void, std::string> save_workspace_layout(const sm::GlobalAppState& state, const sc::WorkspaceState& sent) {
    return state.repository_manager->persist_workspace_layout(sent.panel_sizes);
}

std::expected<void, std::string> save_page_settings(const sm::GlobalAppState& state, sc::SettingsState sent) {
    // The page's copy of the accounts may be stale (a sign-in may just have added one): the
    // file's own list is kept.
    return state.services->persistence->update_settings([&](sc::SettingsState& settings) {
        sent.authenticated_accounts = std::move(settings.authenticated_accounts);
        settings = std::move(sent);
        return true;
    });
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
    dispatcher.set_handler("save_workspace_state", make_handler([state](const CallArgs& args) -> Outcome {
                               auto sent = args.take<sc::WorkspaceState>("state");
                               if (!sent) return std::unexpected(sent.error());
                               if (auto saved = save_workspace_layout(*state, *sent); !saved)
                                   return std::unexpected(saved.error());
                               return nullptr;
                           }));
    dispatcher.set_handler("load_settings", make_handler([state](const CallArgs&) -> Outcome {
                               return json_value_of(state->services->persistence->load_settings());
                           }));
    dispatcher.set_handler("save_settings", make_handler([state](const CallArgs& args) -> Outcome {
                               auto sent = args.take<sc::SettingsState>("state");
                               if (!sent) return std::unexpected(sent.error());
                               if (auto saved = save_page_settings(*state, std::move(*sent)); !saved)
                                   return std::unexpected(saved.error());
                               return nullptr;
                           }));
    dispatcher.set_handler("open_external_terminal", make_handler([state](const CallArgs&) -> Outcome {
                               auto context = state->repository_manager->active_context();
                               if (!context) return std::unexpected(sc::BackendError::generic("No repository open"));
                               if (auto opened = open_terminal_in(context->path); !opened)
                                   return std::unexpected(sc::BackendError::generic(opened.error()));
                               return nullptr;
                           }));
}

}  // namespace app::commands
