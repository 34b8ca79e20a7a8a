// The command table, the dispatcher, the IPC wire format, the permissions of window "main"
// and the log records sent to the page.
#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/host/command_dispatcher.hpp"
#include "app/host/ipc_protocol.hpp"
#include "app/host/page_log_sink.hpp"
#include "app/host/permissions.hpp"

using namespace app::host;
namespace json = boost::json;

namespace {

// Blocks until the dispatcher answers. The future is taken before the promise moves into the
// shared_ptr, because the shared state goes with it. The shared_ptr lets the reply lambda be
// copied, which a move-only promise would prevent, and keeps the promise alive as long as the
// lambda. A second answer reaching the lambda would make set_value throw.
CommandReply call(CommandDispatcher& d, std::string name, json::object args = {}, bool* handled = nullptr) {
    std::promise<CommandReply> promise;
    auto future = promise.get_future();
    auto p = std::make_shared<std::promise<CommandReply>>(std::move(promise));
    bool h = d.dispatch(CommandCall{std::move(name), std::move(args), "main",
                                    [p](CommandReply r) { p->set_value(std::move(r)); }, {}});
    if (handled) *handled = h;
    // An unhandled name gets no answer, so waiting on the future would hang; the caller gets a
    // null rejection and reads the handled flag instead.
    if (!h) return CommandReply::rejection(nullptr);
    return future.get();
}

}  // namespace

TEST(CommandTable, HoldsTheFortyFiveUniqueNames) {
    auto names = application_command_names();
    EXPECT_EQ(names.size(), 45u);
    // A repeated name would leave 45 entries in the list but only 44 in the set.
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 45u);
    EXPECT_EQ(names.front(), "authenticate_with_github");
    EXPECT_EQ(names.back(), "save_settings");
}

TEST(CommandDispatcher, UnimplementedCommandsRejectWithABackendErrorAndUnknownNamesAreNotHandled) {
    CommandDispatcher d(2);
    bool handled = false;
    auto reply = call(d, "open_repository", {{"path", "/x"}}, &handled);
    EXPECT_TRUE(handled);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(json::serialize(reply.value), R"({"Generic":"Command 'open_repository' is not implemented yet"})");
    // Exact names only: case and blanks matter.
    for (std::string name : {"Open_repository", " open_repository", "open_repository ", "nope"}) {
        call(d, name, {}, &handled);
        EXPECT_FALSE(handled) << name;
    }
}

TEST(CommandDispatcher, HandlersRunOffTheCallingThreadAndAnswerOnce) {
    CommandDispatcher d(2);
    const auto caller = std::this_thread::get_id();
    EXPECT_TRUE(d.set_handler("load_settings", [caller](CommandCall c) {
        EXPECT_NE(std::this_thread::get_id(), caller);
        c.respond(CommandReply::success(json::object{{"echo", c.args}}));
        c.respond(CommandReply::success("second"));  // dropped
    }));
    EXPECT_FALSE(d.set_handler("not_a_command", [](CommandCall) {}));
    std::atomic<int> replies = 0;
    std::promise<CommandReply> first;
    auto fut = first.get_future();
    // The lambda refers to locals declared after the dispatcher and so destroyed before it, which
    // is why join has to come before the test ends. It counts each reply but fulfils the promise
    // with the first alone, because a second set_value would throw.
    d.dispatch(CommandCall{"load_settings", {{"a", 1}}, "main", [&](CommandReply r) {
                               if (replies++ == 0) first.set_value(std::move(r));
                           }, {}});
    auto reply = fut.get();
    // The first reply can arrive while the handler is still running; reading the count after join
    // gives a second reply time to show up.
    d.join();
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(json::serialize(reply.value), R"({"echo":{"a":1}})");
    EXPECT_EQ(replies.load(), 1);
}

// The helper waits without a time limit, so a handler that left its caller unanswered would show
// as a hang, not as a failed check. An exception's text becomes the Panic message, and returning
// without a response is answered with a Panic too.
TEST(CommandDispatcher, ThrowingOrSilentHandlersStillAnswer) {
    CommandDispatcher d(2);
    d.set_handler("frontend_ready", [](CommandCall) { throw std::runtime_error("boom"); });
    d.set_handler("show_main_window", [](CommandCall) {});  // forgets to answer
    auto thrown = call(d, "frontend_ready");
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(json::serialize(thrown.value), R"({"Panic":{"message":"boom"}})");
    auto silent = call(d, "show_main_window");
    EXPECT_FALSE(silent.ok);
    EXPECT_TRUE(silent.value.as_object().contains("Panic"));
}

TEST(CommandDispatcher, ExtraCommandsAreReachable) {
    CommandDispatcher d(1);
    // A name added this way need not be in the fixed table, whereas set_handler returns false for
    // one that is not.
    d.add_extra_command("__test_echo", [](CommandCall c) { c.respond(CommandReply::success(c.args)); });
    auto r = call(d, "__test_echo", {{"x", "y"}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(json::serialize(r.value), R"({"x":"y"})");
}

TEST(IpcProtocol, ParsesCallsAndRejectsMalformedOnes) {
    auto ok = parse_ipc_request(R"({"cmd":"get_commit_history_page","args":{"pageToken":null,"pageSize":5}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->command, "get_commit_history_page");
    // An explicit null stays in the arguments as a present key, so it can be told from a missing
    // one.
    EXPECT_TRUE(ok->args.contains("pageToken"));
    EXPECT_TRUE(ok->args.at("pageToken").is_null());
    EXPECT_TRUE(parse_ipc_request(R"({"cmd":"frontend_ready"})")->args.empty());
    // Refused are empty or broken JSON, a top level that is not an object, a command that is
    // missing, not a string or empty, and arguments that are not an object. Leaving the arguments
    // out is accepted and gives an empty object.
    for (std::string bad : {"", "[]", "{", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":""})", R"({"cmd":"x","args":[1]})"}) {
        EXPECT_FALSE(parse_ipc_request(bad).has_value()) << bad;
    }
}

TEST(IpcProtocol, EnvelopesChannelsAndScripts) {
    EXPECT_EQ(reply_envelope(CommandReply::success(nullptr)), R"({"ok":true,"value":null})");
    EXPECT_EQ(reply_envelope(CommandReply::rejection(generic_error("x"))), R"({"ok":false,"error":{"Generic":"x"}})");
    // A channel marker is an object whose single key holds a non-negative integer; -1, an extra
    // key or a plain string gives no id.
    EXPECT_EQ(channel_id_of(json::parse(R"({"__channel__":7})")), 7u);
    EXPECT_FALSE(channel_id_of(json::parse(R"({"__channel__":-1})")));
    EXPECT_FALSE(channel_id_of(json::parse(R"({"__channel__":7,"x":1})")));
    EXPECT_FALSE(channel_id_of(json::parse(R"("7")")));
    // Parsing turns the escape into the real U+2028 character, and the script has to carry it
    // escaped again, since older JavaScript engines take the raw character as a line end inside a
    // string literal. The leading && makes the script do nothing when the page has no receiver
    // object.
    EXPECT_EQ(event_script("Tauri-State-Changed", json::parse(R"({"a":"\u2028"})")),
              "window.__STRAVEL_IPC__ && window.__STRAVEL_IPC__.emit(\"Tauri-State-Changed\", {\"a\":\"\\u2028\"});");
    EXPECT_EQ(channel_script(3, 0, json::value("m")),
              "window.__STRAVEL_IPC__ && window.__STRAVEL_IPC__.channel(3, 0, \"m\");");
}

// A message holding bytes that are not UTF-8 (a library error naming a file) leaves the back end
// as valid UTF-8 with replacement characters, in replies, events and channel messages alike.
TEST(IpcProtocol, TextsThatAreNotUtf8AreRepaired) {
    // The byte E9 opens a three-byte sequence, but a full stop follows, so it is invalid. It
    // becomes EF BF BD, which is U+FFFD, and the text after it is kept.
    const std::string bad = "could not open 'caf\xE9.txt'";
    const std::string fixed = "could not open 'caf\xEF\xBF\xBD.txt'";
    EXPECT_EQ(reply_envelope(CommandReply::rejection(generic_error(bad))),
              R"({"ok":false,"error":{"Generic":")" + fixed + R"("}})");
    EXPECT_EQ(event_script("e", json::value(bad)),
              "window.__STRAVEL_IPC__ && window.__STRAVEL_IPC__.emit(\"e\", \"" + fixed + "\");");
    EXPECT_EQ(channel_script(1, 2, json::object{{bad, bad}}),
              "window.__STRAVEL_IPC__ && window.__STRAVEL_IPC__.channel(1, 2, {\"" + fixed + "\":\"" + fixed + "\"});");
}

TEST(Permissions, ResolvedListForWindowMain) {
    auto entries = resolved_permissions();
    EXPECT_EQ(entries.size(), 103u);  // open and open_url carry two entries each
    std::set<std::pair<std::string_view, std::string_view>> unique;
    for (const auto& e : entries) unique.emplace(e.plugin, e.command);
    EXPECT_EQ(unique.size(), 101u);

    for (std::string name : {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
                             "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
                             "plugin:window|start_resize_dragging",
                             "plugin:app|version", "plugin:dialog|open", "plugin:opener|open_url",
                             "plugin:process|restart", "plugin:log|log", "plugin:event|listen"}) {
        EXPECT_TRUE(plugin_command_allowed("main", name, true)) << name;
        EXPECT_FALSE(plugin_command_allowed("other", name, true)) << name;
        EXPECT_FALSE(plugin_command_allowed("main", name, false)) << name;
    }
    // Permission goes by the exact command: toggle_maximize passes while maximize does not. The
    // last names are malformed, with an empty command, an empty plugin or no plugin prefix.
    for (std::string name : {"plugin:window|maximize", "plugin:window|unmaximize", "plugin:window|set_size",
                             "plugin:window|set_position", "plugin:window|hide", "plugin:window|show",
                             "plugin:shell|execute", "plugin:window|", "plugin:|close", "window|close", "close"}) {
        EXPECT_FALSE(plugin_command_allowed("main", name, true)) << name;
    }
}

TEST(Permissions, OpenerScope) {
    // The scheme is compared without regard to case. In the refused list, a blank or a line break
    // disqualifies even an https address.
    for (std::string url : {"https://github.com/login/device", "https://example.org/x?y=1", "http://a.b", "HTTPS://x",
                            "mailto:a@b.c", "tel:+123"}) {
        EXPECT_TRUE(opener_url_allowed(url)) << url;
    }
    for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "", "https://a b",
                            "https://x\n", "/usr/bin/xterm", "smb://host/share"}) {
        EXPECT_FALSE(opener_url_allowed(url)) << url;
    }
    // The first star takes b and the second takes d, leaving e for the end; abcd has no e to end
    // on.
    EXPECT_TRUE(wildcard_match("a*c*e", "abcde"));
    EXPECT_FALSE(wildcard_match("a*c*e", "abcd"));
}

TEST(PageLogSink, SendsLevelAndMessageAndNeverReentersItself) {
    std::vector<json::value> seen;
    std::shared_ptr<spdlog::logger> logger;
    auto sink = std::make_shared<PageLogSink>([&](std::string event, json::value payload) {
        EXPECT_EQ(event, "log://log");
        seen.push_back(payload);
        // This record goes back to the sink that is just delivering one. Dropping it keeps the
        // count at five; delivering it would call this lambda again without end.
        logger->error("delivery failed");  // must not recurse or dead-lock
    });
    logger = std::make_shared<spdlog::logger>("", sink);
    // A new spdlog logger starts at info, which would filter out the trace and debug records.
    logger->set_level(spdlog::level::trace);
    logger->trace("t");
    logger->debug("d");
    logger->info("i {}", 1);
    logger->warn("w");
    logger->error("e");
    ASSERT_EQ(seen.size(), 5u);
    // The page's numbers are spdlog's plus one: trace is 0 there and 1 here, info 2 and 3, error 4
    // and 5.
    EXPECT_EQ(json::serialize(seen[2]), R"({"level":3,"message":"i 1"})");
    EXPECT_EQ(seen[0].at("level"), 1);
    EXPECT_EQ(seen[4].at("level"), 5);
}
