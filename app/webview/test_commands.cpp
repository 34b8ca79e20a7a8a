// Commands for the end-to-end tests (automation mode only): they prove the round trip of a
// command, a rejection, events and channel messages, and feed the diff scheme.
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "app/host/command_dispatcher.hpp"
#include "auth_logic/account_credentials.hpp"
#include "auth_logic/github_service.hpp"
#include "host_app.hpp"
#include "web_window.hpp"

namespace app::webview {

void install_test_commands(host::CommandDispatcher& dispatcher, std::shared_ptr<host::HostWindow> window,
                           host::DiffBlobLookup& diff_lookup) {
    namespace json = boost::json;
    using host::CommandCall;
    using host::CommandReply;

    auto blobs = std::make_shared<std::pair<std::mutex, std::map<std::string, std::string, std::less<>>>>();
    diff_lookup = [blobs](std::string_view id) -> std::optional<std::string> {
        std::scoped_lock lock(blobs->first);
        auto it = blobs->second.find(id);
        if (it == blobs->second.end()) return std::nullopt;
        return it->second;
    };

    // Answers its arguments unchanged.
    dispatcher.add_extra_command("__test_echo", [](CommandCall call) { call.respond(CommandReply::success(call.args)); });
    // Rejects with the value under "error", unchanged.
    dispatcher.add_extra_command("__test_reject", [](CommandCall call) {
        const auto* error = call.args.if_contains("error");
        call.respond(CommandReply::rejection(error ? *error : json::value(nullptr)));
    });
    // Sends "count" events named "event" and as many messages on the channel "onEvent",
    // alternating, from a worker thread; answers after the last one.
    dispatcher.add_extra_command("__test_events", [window](CommandCall call) {
        std::string event = "e2e-event";
        if (const auto* e = call.args.if_contains("event"); e && e->is_string()) event = std::string(e->as_string());
        std::int64_t count = 5;
        if (const auto* c = call.args.if_contains("count"); c && c->is_int64()) count = c->as_int64();
        std::shared_ptr<host::PageChannel> channel;
        if (const auto* ch = call.args.if_contains("onEvent"); ch && call.channel_for) channel = call.channel_for(*ch);
        if (!channel) {
            call.respond(CommandReply::rejection(json::string("command __test_events missing required key onEvent")));
            return;
        }
        for (std::int64_t i = 0; i < count; ++i) {
            window->emit(event, json::object{{"index", i}});
            channel->send(json::object{{"index", i}});
        }
        call.respond(CommandReply::success(nullptr));
    });
    // Stores a diff payload: {"id": text, "bytes": [0..255, ...]}.
    dispatcher.add_extra_command("__test_put_diff_blob", [blobs](CommandCall call) {
        std::string id = call.args.contains("id") && call.args.at("id").is_string() ? std::string(call.args.at("id").as_string()) : "";
        std::string bytes;
        if (const auto* list = call.args.if_contains("bytes"); list && list->is_array()) {
            for (const auto& b : list->as_array()) bytes.push_back(static_cast<char>(b.is_int64() ? b.as_int64() : 0));
        }
        {
            std::scoped_lock lock(blobs->first);
            blobs->second[id] = std::move(bytes);
        }
        call.respond(CommandReply::success(nullptr));
    });
    // Replaces the initial-state script (seen by the next page load).
    dispatcher.add_extra_command("__test_set_initial_state", [window](CommandCall call) {
        const auto* script = call.args.if_contains("script");
        window->set_initial_state_script(script && script->is_string() ? std::string(script->as_string()) : "");
        call.respond(CommandReply::success(nullptr));
    });
    // Points the GitHub sign-in at a stand-in service on loopback: {"oauth_origin", "api_origin"},
    // each "http://127.0.0.1:<port>"; the host name and client id stay the built-in ones.
    dispatcher.add_extra_command("__test_set_github_service", [](CommandCall call) {
        static std::mutex mutex;
        static std::unique_ptr<auth_logic::GithubServiceOverride> current;
        auto origin = [&](const char* key) -> std::optional<std::string> {
            const auto* v = call.args.if_contains(key);
            if (!v || !v->is_string()) return std::nullopt;
            std::string text(v->as_string());
            const auto url = auth_logic::parse_remote_url(text);
            if (!url || url->scheme != "http" || !url->is_loopback() || !(url->path.empty() || url->path == "/"))
                return std::nullopt;
            return text;
        };
        const auto oauth = origin("oauth_origin");
        const auto api = origin("api_origin");
        if (!oauth || !api) {
            call.respond(CommandReply::rejection(json::string("oauth_origin and api_origin must be http origins on loopback")));
            return;
        }
        auth_logic::GithubService service = auth_logic::built_in_github_service();
        service.oauth_origin = *oauth;
        service.api_origin = *api;
        std::scoped_lock lock(mutex);
        current.reset();
        current = std::make_unique<auth_logic::GithubServiceOverride>(std::move(service));
        call.respond(CommandReply::success(nullptr));
    });
    // Stops or resumes delivering an event to the page: {"event": name, "muted": bool}. A test that
    // injects its own snapshot mutes the state events, so the real state does not replace it.
    dispatcher.add_extra_command("__test_mute_event", [window](CommandCall call) {
        auto web = std::dynamic_pointer_cast<WebWindow>(window);
        const auto* event = call.args.if_contains("event");
        const auto* muted = call.args.if_contains("muted");
        if (!web || !event || !event->is_string()) {
            call.respond(CommandReply::rejection(json::string("__test_mute_event needs an event name")));
            return;
        }
        web->mute_event(std::string(event->as_string()), muted == nullptr || (muted->is_bool() && muted->as_bool()));
        call.respond(CommandReply::success(nullptr));
    });
    // The process id, so a test can see the process end.
    dispatcher.add_extra_command("__test_pid", [](CommandCall call) {
        call.respond(CommandReply::success(static_cast<std::int64_t>(::getpid())));
    });
}

}  // namespace app::webview
