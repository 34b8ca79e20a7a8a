/*
 * Builds the application's window around a web view and carries data both ways between the page
 * and the host. A call from the page arrives as JSON text, is parsed and checked for the page it
 * came from, then goes to the plug-in handler or the dispatcher, and its answer returns through a
 * responder that may be called off the main thread. Events and channel messages travel the other
 * way, as scripts evaluated in the view. Both directions share one State object, which work from
 * other threads reaches by posting to the main thread; a null view or window in it means the
 * window has closed. The window is created first, and running it then loads the page and blocks
 * until the main loop is told to quit.
 */
#include "web_window.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include "app/app_paths.hpp"
#include "app/host/app_config.hpp"
#include "app/host/asset_scheme.hpp"
#include "app/host/embedded_assets.hpp"
#include "app/host/ipc_protocol.hpp"
#include "app/host/permissions.hpp"
#include "app/host/window_icon.hpp"
#include "ipc_runtime.hpp"
#include "main_thread.hpp"
#include "web_window_state.hpp"
#include "window_drag.hpp"

namespace app::webview {
namespace {

// ---- scheme responses -------------------------------------------------------------------

void finish_request(WebKitURISchemeRequest* request, host::SchemeResponse response) {
    // The body moves to the heap so that the GBytes can point into it without a copy; the free
    // function deletes the string when the last reference to the bytes goes, which may be long
    // after this function returns.
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, and the reply below holds one to the
    // stream, so each local reference is dropped as soon as it has been handed on.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        // Header names are compared without regard to case, so "content-type" matches too. The
        // type is set on the reply itself and also stays in the header list appended below.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(reply, value.c_str());
        }
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
}

// Gives the host part of the request's address, or an empty string when there is no address or no
// host can be read from it, so the handlers below pass on a plain string in either case.
std::string request_host(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    return host::uri_host(uri ? uri : "").value_or("");
}

// Serves the page's files from the embedded assets; a request without a path is treated as one for
// "/".
void on_page_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    finish_request(request, host::handle_page_request(host::embedded_page_assets(), path ? path : "/"));
}

// The payload comes from the lookup in the window options, read afresh at each request. The data
// is a bare State pointer, which stays valid because create keeps a reference for the life of the
// process.
void on_diff_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<WebWindow::State*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    finish_request(request, host::handle_diff_request(request_host(request), path ? path : "", state->options.diff_lookup));
}

// Files come from the "avatars" folder under the application folder. A missing method counts as
// GET, and a missing path is passed on as an empty string.
void on_asset_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    finish_request(request, host::handle_asset_request(method ? method : "GET", request_host(request), path ? path : "",
                                                       app::application_folder() / "avatars"));
}

// ---- commands from the page ---------------------------------------------------------------

// One outstanding reply of the page's message handler; answered at most once on the main thread.
struct PendingReply {
    // Both pointers are held by a reference of their own, because a command may answer long after
    // the signal handler that received them has returned.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Atomic because copies of the responder can be called from different threads; the first one
    // to set it wins.
    std::atomic<bool> answered{false};

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    // The last copy of the responder may be dropped on a worker thread, so the references are
    // released on the main thread. The pointers are copied to locals first because this object no
    // longer exists when the posted function runs.
    ~PendingReply() {
        auto* r = reply;
        auto* c = context;
        post_to_main([r, c] {
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
};

// All copies of the returned responder share one PendingReply. The envelope text is built on the
// calling thread, while the JavaScript value is made and returned on the main thread; the posted
// function holds the PendingReply, so the reply and context outlive it.
host::Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
    auto pending = std::make_shared<PendingReply>(reply, context);
    return [pending](host::CommandReply answer) {
        // exchange returns the old value: the first call gets false and goes on, a second gets
        // true and is dropped without a message. Callers can therefore reject after a handler
        // without risking two replies.
        if (pending->answered.exchange(true)) return;
        post_to_main([pending, text = host::reply_envelope(answer)] {
            JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
        });
    };
}

bool is_local_page(WebKitWebView* view) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri != nullptr && g_str_has_prefix(uri, "stravel://localhost/");
}

// A per-call channel back to the page: each message carries its index so the page keeps the order.
class ViewChannel final : public host::PageChannel {
public:
    ViewChannel(std::weak_ptr<WebWindow::State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void send(boost::json::value message) override {
        // The lock covers both taking the index and posting the script, so two threads sending at
        // once cannot post message 1 ahead of message 0.
        std::scoped_lock lock(mutex_);
        auto script = host::channel_script(id_, next_++, message);
        post_to_main([weak = state_, script = std::move(script)] {
            if (auto state = weak.lock()) {
                evaluate_in_page(state, script, true);
            } else {
                spdlog::warn("channel message dropped: the window is gone");
            }
        });
    }

private:
    // Guards next_, since send may be called from worker threads.
    std::mutex mutex_;
    std::weak_ptr<WebWindow::State> state_;
    std::uint64_t id_;
    // The index of the next message; it starts at 0 and goes up by one at each send, even if the
    // message is later dropped.
    std::uint64_t next_ = 0;
};

// Each path returns TRUE, which tells WebKit that the reply is handled here, possibly later. The
// checks run in a fixed order: JSON text, well-formed request, local page, then plug-in command or
// dispatcher. Nothing is run for a request that fails one of them.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto& state = *static_cast<StatePtr*>(data);
    JSCContext* context = jsc_value_get_context(value);
    host::Responder respond = make_responder(reply, context);
    if (!jsc_value_is_string(value)) {
        respond(host::CommandReply::rejection("invalid IPC message: expected a JSON text"));
        return TRUE;
    }
    // The returned text is newly allocated and belongs to the caller, so it is freed once parsing
    // is done.
    char* text = jsc_value_to_string(value);
    auto request = host::parse_ipc_request(text ? text : "");
    g_free(text);
    if (!request) {
        respond(host::CommandReply::rejection(boost::json::string(request.error())));
        return TRUE;
    }
    // Only the application's own pages reach the host; a page from anywhere else gets nothing.
    if (!is_local_page(state->view)) {
        spdlog::warn("IPC call '{}' refused: not from the application's own page", request->command);
        respond(host::CommandReply::rejection(boost::json::string("IPC is only available to the application's own pages")));
        return TRUE;
    }
    if (host::is_plugin_command(request->command)) {
        // The allowlist is consulted here because handle_plugin_command expects calls that have
        // already passed it.
        if (!host::plugin_command_allowed(host::kMainWindowLabel, request->command, true)) {
            respond(host::CommandReply::rejection(
                boost::json::string(fmt::format("{} not allowed on window \"main\"", request->command))));
            return TRUE;
        }
        handle_plugin_command(state, request->command, request->args, std::move(respond));
        return TRUE;
    }
    std::weak_ptr<WebWindow::State> weak = state;
    // The command name and the responder are copied, not moved, because the "not found" rejection
    // below still needs both after the call has been handed over. The arguments are not used again
    // and can be moved.
    host::CommandCall call{request->command, std::move(request->args), std::string(host::kMainWindowLabel), respond,
                           [weak](const boost::json::value& v) -> std::shared_ptr<host::PageChannel> {
                               // A value that is not a channel reference gives a null channel, so
                               // a command must test the result before it sends. Each successful
                               // call makes a new channel whose numbering starts at 0.
                               auto id = host::channel_id_of(v);
                               if (!id) return nullptr;
                               return std::make_shared<ViewChannel>(weak, *id);
                           }};
    // A false result means that no command took the call, so the rejection is sent from here;
    // otherwise the command answers through its own copy of the responder.
    if (!state->dispatcher->dispatch(std::move(call))) {
        respond(host::CommandReply::rejection(boost::json::string(fmt::format("Command {} not found", request->command))));
    }
    return TRUE;
}

// ---- window signals ---------------------------------------------------------------------

// The view shows only the application's own pages: any other navigation or new window is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as those about a response, are left to WebKit's default. This test
    // must come first, because the cast below is valid only for the two navigation types.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // about:blank may be shown, but is_local_page does not accept it, so such a page still cannot
    // call the host.
    const bool own = uri != nullptr && (g_str_has_prefix(uri, "stravel://localhost/") || g_str_equal(uri, "about:blank"));
    // A new window is refused even for an address of the application's own, since the host has
    // just one view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own) {
        spdlog::warn("Navigation to {} refused", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
        // TRUE stops WebKit's default handling; the decision has already been made by the ignore
        // call.
        return TRUE;
    }
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    const auto& state = *static_cast<StatePtr*>(data);
    // new_window_state holds the full set of flags after the change, while changed_mask holds just
    // those that flipped. The fields are therefore refreshed at every event, and the mask decides
    // what is logged and sent.
    state->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    state->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    state->focused = (event->new_window_state & GDK_WINDOW_STATE_FOCUSED) != 0;
    // Focus is left out of this mask, so a window that merely gains or loses focus writes no log
    // line.
    constexpr unsigned kLogged = GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED;
    if ((event->changed_mask & kLogged) != 0)
        spdlog::info("Window state {:#x} (changed {:#x})", static_cast<unsigned>(event->new_window_state),
                     static_cast<unsigned>(event->changed_mask));
    // The page hides its resize edges while the window is maximised. The page's own resize can come
    // before the window manager's new state does, so the page hears of the state itself.
    if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0 &&
        !state->muted_events.contains(host::kWindowStateEvent)) {
        // This handler is already on the main thread and evaluates the script directly instead of
        // going through emit, which is why the muted set is tested here as well.
        boost::json::object payload{{"maximized", state->maximized}};
        evaluate_in_page(state, host::event_script(host::kWindowStateEvent, payload), true);
    }
    return FALSE;
}

// The pointers are cleared before the loop is told to quit, so work still waiting in the main loop
// finds null and does nothing. Passing the stored exit code back keeps a value set earlier;
// without one it is 0.
void on_destroy(GtkWidget*, gpointer data) {
    auto& state = *static_cast<StatePtr*>(data);
    state->view = nullptr;
    state->window = nullptr;
    spdlog::info("Window 'main' closed");
    quit_host(state, state->exit_code);
}

// When the page closes itself, the window is destroyed, which runs on_destroy and so ends the main
// loop.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* state = static_cast<WebWindow::State*>(data);
    if (state->window) gtk_widget_destroy(state->window);
}

// Logs the reason and nothing more; the window and the main loop stay as they are.
gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    spdlog::error("The web process ended unexpectedly ({})",
                  reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit or was terminated");
    return FALSE;
}

void on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
    spdlog::error("Loading {} failed: {}", uri ? uri : "the page", error ? error->message : "unknown error");
}

// ---- automation ---------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* state = static_cast<WebWindow::State*>(data);
    return state->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(host::kProductName).c_str());
    webkit_application_info_set_version(info, 0, 1, 4);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The same State pointer is passed on, so that the session can be given the view when it asks
    // for one.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
    spdlog::info("Automation session started");
}

// The icon list from the compiled-in SVG; without it the window still works, so a failure is
// only logged.
void set_window_icon(GtkWindow* window) {
    auto images = host::render_window_icons(host::window_icon_svg(), host::kWindowIconSizes);
    if (!images) {
        spdlog::warn("Window icon not set: {}", images.error());
        return;
    }
    GList* icons = nullptr;
    // Each size is loaded separately, and one that fails is left out while the others are still
    // used.
    for (const auto& image : *images) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr) continue;
        const bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.png.data()),
                                                   image.png.size(), nullptr);
        const bool closed = gdk_pixbuf_loader_close(loader, nullptr);  // always closed once, before the unref
        // The loader owns the pixbuf, so the list takes a reference of its own before the loader
        // is released.
        if (GdkPixbuf* pixbuf = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
            icons = g_list_append(icons, g_object_ref(pixbuf));
        g_object_unref(loader);
    }
    if (icons == nullptr) {
        spdlog::warn("Window icon not set: no size could be loaded");
        return;
    }
    gtk_window_set_icon_list(window, icons);
    // GTK keeps its own references to the icons, so the list and the references taken above are
    // released here.
    g_list_free_full(icons, g_object_unref);
}

}  // namespace

// ---- shared helpers -------------------------------------------------------------------------

void install_document_start_scripts(WebWindow::State& state) {
    // Clearing first keeps a repeated call, as from set_initial_state_script, from running the
    // scripts twice. The runtime is added before the initial state, and the change takes effect at
    // the next page load.
    webkit_user_content_manager_remove_all_scripts(state.content);
    auto add_script = [&state](std::string_view source) {
        std::string text(source);
        // The scripts are injected into the top frame only, so embedded frames do not receive
        // them. The copy above supplies the terminating zero that a string_view need not have.
        WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(state.content, script);
        webkit_user_script_unref(script);
    };
    add_script(ipc_runtime_script());
    if (!state.options.initial_state_script.empty()) add_script(state.options.initial_state_script);
}

// log_failure covers the missing view alone. No completion callback is given, so the result of the
// script is neither awaited nor reported.
void evaluate_in_page(const StatePtr& state, const std::string& script, bool log_failure) {
    if (state->view == nullptr) {
        if (log_failure) spdlog::warn("page message dropped: the web view is gone");
        return;
    }
    webkit_web_view_evaluate_javascript(state->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// The code is stored even when no loop is running, and run returns it. With end(3), for example, a
// later destroy of the window passes the stored 3 back in and it stays 3.
void quit_host(const StatePtr& state, int exit_code) {
    state->exit_code = exit_code;
    if (state->loop && g_main_loop_is_running(state->loop)) g_main_loop_quit(state->loop);
}

// ---- WebWindow ------------------------------------------------------------------------------

std::shared_ptr<WebWindow> WebWindow::create(host::CommandDispatcher& dispatcher, WindowOptions options) {
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    // A plain pointer, not owned: the dispatcher must outlive any call that the page can still
    // make.
    state->dispatcher = &dispatcher;
    state->main_thread = std::this_thread::get_id();
    // Lives as long as the process: the GLib callbacks below hold it.
    auto* keep = new StatePtr(state);

    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    // The web context: the page's schemes, secure and CORS-enabled.
    state->context = webkit_web_context_get_default();
    // Automation is needed in two places: here on the context, and as a property when the view is
    // built.
    if (state->options.automation) {
        webkit_web_context_set_automation_allowed(state->context, TRUE);
        g_signal_connect(state->context, "automation-started", G_CALLBACK(on_automation_started), state.get());
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->context);
    // The names are copied into strings because the C interface needs zero-terminated text.
    for (auto scheme : {host::kPageScheme, host::kDiffScheme, host::kAssetScheme}) {
        std::string name(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    // The three handlers must be in place before run loads the entry page. The diff handler alone
    // is given the State, for its lookup.
    webkit_web_context_register_uri_scheme(state->context, std::string(host::kPageScheme).c_str(), on_page_scheme,
                                           nullptr, nullptr);
    webkit_web_context_register_uri_scheme(state->context, std::string(host::kDiffScheme).c_str(), on_diff_scheme,
                                           state.get(), nullptr);
    webkit_web_context_register_uri_scheme(state->context, std::string(host::kAssetScheme).c_str(), on_asset_scheme,
                                           nullptr, nullptr);

    // Scripts at document start: the IPC runtime, then the initial state.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    state->content = content;
    install_document_start_scripts(*state);
    // Connected before the handler is registered, so no message can arrive with nobody listening.
    // The detail after "::" must equal the registered name, "ipc".
    g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_script_message), keep);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // The context and the content manager can be set only while the view is being constructed,
    // hence g_object_new with properties.
    state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state->context,
                                               "user-content-manager", content, "settings", settings,
                                               "is-controlled-by-automation", state->options.automation ? TRUE : FALSE,
                                               nullptr));
    // The view now holds its own references to the settings and the content manager. From here on,
    // state->content is a borrowed pointer, usable only while the view exists.
    g_object_unref(settings);
    g_object_unref(content);
    // Colour parts of 0 to 255 become 0 to 1, so 51 gives 0.2; the divisor is a floating-point
    // number so that integer division does not cut the result to 0. The window gets the same
    // colour through CSS below.
    GdkRGBA background{host::kBackgroundRed / 255.0, host::kBackgroundGreen / 255.0, host::kBackgroundBlue / 255.0, 1.0};
    webkit_web_view_set_background_color(state->view, &background);
    track_pointer_for_drags(*state);
    g_signal_connect(state->view, "close", G_CALLBACK(on_view_close), state.get());
    g_signal_connect(state->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(state->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    g_signal_connect(state->view, "load-failed", G_CALLBACK(on_load_failed), nullptr);

    // The window: undecorated, resizable, 1440 x 900, created hidden and shown on request.
    state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(state->window), std::string(host::kWindowTitle).c_str());
    set_window_icon(GTK_WINDOW(state->window));
    gtk_window_set_default_size(GTK_WINDOW(state->window), host::kWindowWidth, host::kWindowHeight);
    gtk_window_set_decorated(GTK_WINDOW(state->window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(state->window), TRUE);
    // This name is what the "window#main" selector below matches; changing one without the other
    // loses the background.
    gtk_widget_set_name(state->window, "main");
    GtkCssProvider* css = gtk_css_provider_new();
    // The doubled braces are fmt's way of writing a single brace in the result.
    std::string rule = fmt::format("window#main {{ background-color: rgb({}, {}, {}); }}", host::kBackgroundRed,
                                   host::kBackgroundGreen, host::kBackgroundBlue);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(state->window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));
    // The view is shown inside the still hidden window, so showing the window later is enough to
    // make both appear.
    gtk_widget_show(GTK_WIDGET(state->view));
    // These two handlers receive the kept shared pointer because they call helpers that take a
    // StatePtr; handlers that need only the fields get the bare State.
    g_signal_connect(state->window, "window-state-event", G_CALLBACK(on_window_state), keep);
    g_signal_connect(state->window, "destroy", G_CALLBACK(on_destroy), keep);

    // The constructor is private, so make_shared cannot call it.
    return std::shared_ptr<WebWindow>(new WebWindow(std::move(state)));
}

WebWindow::~WebWindow() = default;

// The script is built on the calling thread, but the muted set is read on the main thread at
// delivery. The event name is copied, not moved, because event_script in the same capture list
// reads it too.
void WebWindow::emit(std::string event, boost::json::value payload) {
    // Log records of the page event must not produce log records of their own when dropped.
    const bool log_failure = event != host::kLogEvent;
    post_to_main([weak = std::weak_ptr<State>(state_), event, script = host::event_script(event, payload), log_failure] {
        auto state = weak.lock();
        if (state && !state->muted_events.contains(event)) evaluate_in_page(state, script, log_failure);
    });
}

// The set is changed on the main thread, where it is also read, so it needs no lock. Muting a name
// twice or resuming one that is not muted changes nothing.
void WebWindow::mute_event(std::string event, bool muted) {
    post_to_main([weak = std::weak_ptr<State>(state_), event = std::move(event), muted] {
        auto state = weak.lock();
        if (!state) return;
        if (muted) {
            state->muted_events.insert(event);
        } else {
            state->muted_events.erase(event);
        }
    });
}

void WebWindow::set_initial_state_script(std::string script) {
    auto apply = [weak = std::weak_ptr<State>(state_), script = std::move(script)]() mutable {
        auto state = weak.lock();
        // The view test also protects the content manager, which the view owns and which is used
        // by the install step.
        if (!state || state->view == nullptr) return;
        state->options.initial_state_script = std::move(script);
        install_document_start_scripts(*state);
    };
    // On the main thread (before the loop runs, for the first load) the scripts change at once.
    if (std::this_thread::get_id() == state_->main_thread) {
        apply();
    } else {
        post_to_main(std::move(apply));
    }
}

// Can be called repeatedly: the shown flag, shared with the fallback timer in run, lets the window
// be shown once, and a window already destroyed is left alone.
void WebWindow::show() {
    post_to_main([weak = std::weak_ptr<State>(state_)] {
        auto state = weak.lock();
        if (!state || state->window == nullptr) return;
        if (state->shown) {
            spdlog::info("The page asked for the window; it is shown already");
            return;
        }
        spdlog::info("The page asked for the window; showing it");
        gtk_widget_show(state->window);
        state->shown = true;
    });
}

// Does not post, unlike the calls above, so it has to be made on the main thread. It stops the
// loop without destroying the window.
void WebWindow::end(int exit_code) { quit_host(state_, exit_code); }

int WebWindow::run() {
    // The loop is created before the load starts, so quit_host has something to stop as soon as
    // callbacks run.
    state_->loop = g_main_loop_new(nullptr, FALSE);
    webkit_web_view_load_uri(state_->view, std::string(host::kEntryUrl).c_str());
    // Should the page never ask, the window still appears once the page has loaded.
    g_signal_connect(state_->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         // The signal reports several stages of a load; the timer starts at the
                         // last one, and again after each reload.
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         spdlog::info("Page loaded");
                         auto* state = static_cast<State*>(data);
                         // If the page asks for the window one second after loading, the timer
                         // finds shown set at three seconds and does nothing. If it never asks,
                         // the timer shows the window and sets the flag, so a later request just
                         // logs.
                         g_timeout_add_seconds(3, +[](gpointer d) -> gboolean {
                             auto* s = static_cast<State*>(d);
                             if (!s->shown && s->window) {
                                 spdlog::warn("The page did not ask for the window; showing it anyway");
                                 gtk_widget_show(s->window);
                                 s->shown = true;
                             }
                             return G_SOURCE_REMOVE;
                         }, state);
                     }),
                     state_.get());
    // Blocks here, running callbacks and posted work, until quit_host stops the loop.
    g_main_loop_run(state_->loop);
    g_main_loop_unref(state_->loop);
    // Cleared so that a later quit_host only records its code and does not touch the released
    // loop.
    state_->loop = nullptr;
    return state_->exit_code;
}

}  // namespace app::webview
