#pragma once
// The one entry point for the page's named commands. The window layer hands every call that is
// not a plug-in command to `CommandDispatcher::dispatch`; the handler runs on a worker thread and
// answers through the call's responder exactly once, from any thread.
//
// Handlers run in lanes of their own threads, so that a command waiting on a slow host or on a
// repository never holds another kind: `Avatar` (the picture calls: answered from the profiles
// and the avatar folder), `Download` (where a picture call goes on when it must download: at
// most as many downloads at once as the lane has threads, and a waiting download holds no
// thread), `Account` (the credential store: signing out), `Repository` (opening, cloning,
// closing, history pages, commits and file lists), `Diff` (the per-file diffs, which may take
// long: no other read waits behind them), `SettingsFile` and `WorkspaceFile` (the commands that
// save a state file: a save waits for the file's lock, which another program may hold, so it
// waits where only the commands of that file wait behind it) and `Quick` (everything else:
// loads, hand-overs to the processor, cancel and continue).
//
// A state file's lane runs its calls one at a time, in order. Its commands hand their change to
// the file's queue of edits (persistence/state_file_edits.hpp) and answer from there, so the lane
// never waits for the file's lock: edits queued behind a held lock fold into one save. A save of
// the whole record (`save_settings`, `save_workspace_state`) still queued in the lane when another
// of the same command comes is folded into the later one, and every folded call gets its reply.
// `state_file_runner` queues work of the application in a file's lane, in order with that file's
// commands (tests use it to see the lane drained).
//
// At exit (`join`) the running calls are asked to stop through their `stop` token (a read stops
// waiting for its Git work and abandons it), and calls of the avatar, download and diff lanes
// that have not started yet are answered as failed without running, so neither a queue of
// downloads from a silent host nor a queue of big diffs holds the process up.
#include <boost/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

namespace app::host {

// The outcome sent back to the page: a value, or the value the page's call is rejected with
// (a BackendError object, or a plain text for failures before the command ran).
struct CommandReply {
    bool ok = true;
    boost::json::value value;

    static CommandReply success(boost::json::value v = nullptr) { return {true, std::move(v)}; }
    static CommandReply rejection(boost::json::value v) { return {false, std::move(v)}; }
};

using Responder = std::function<void(CommandReply)>;

// A per-call channel: messages posted here reach the page's handler in the order sent.
class PageChannel {
public:
    virtual ~PageChannel() = default;
    virtual void send(boost::json::value message) = 0;
};

struct CommandCall {
    std::string name;
    boost::json::object args;
    std::string window_label;
    Responder respond;
    // Resolves a channel reference sent by the page (the value under an argument key);
    // nothing when the value is not a channel.
    std::function<std::shared_ptr<PageChannel>(const boost::json::value&)> channel_for;
    // Set by the dispatcher: asked to stop when the application exits.
    std::stop_token stop;
};

using CommandHandler = std::function<void(CommandCall)>;

// The application's 45 command names, in the order the dispatcher compares them.
std::span<const std::string_view> application_command_names();
bool is_application_command(std::string_view name);

enum class CommandLane { Quick, Repository, Diff, Account, Avatar, Download, SettingsFile, WorkspaceFile };
// The lane a command's handler runs in.
CommandLane command_lane(std::string_view name);

// Whether a queued call of this command is replaced by a later call of the same command (the
// last one wins; every caller is answered with its reply).
bool folded_when_queued(std::string_view name);

// Whether a call of this lane that has not started when the application exits is dropped
// (answered as failed) instead of run.
bool dropped_at_exit(CommandLane lane);
// The rejection text of such a call.
inline constexpr std::string_view kDroppedAtExitText = "The application is shutting down; the command did not run";

// The BackendError JSON forms the host itself produces.
boost::json::value generic_error(std::string_view text);
boost::json::value panic_error(std::string_view message);

class CommandDispatcher {
public:
    // `worker_threads` for the quick lane; the repository, diff, account, avatar and download lanes
    // have as many each, and each state file's lane one.
    explicit CommandDispatcher(std::size_t worker_threads = 4);
    ~CommandDispatcher();
    CommandDispatcher(const CommandDispatcher&) = delete;
    CommandDispatcher& operator=(const CommandDispatcher&) = delete;

    // Installs the handler of an application command; false for a name outside the table.
    bool set_handler(std::string_view name, CommandHandler handler);
    // Extra commands for the end-to-end tests; the window layer adds them only in automation mode.
    void add_extra_command(std::string name, CommandHandler handler);

    // Starts the call's task and returns at once. False when no command has this exact name:
    // the caller then rejects with "Command <name> not found".
    bool dispatch(CommandCall call);
    // From a running handler: goes on with the call in `lane`'s threads (`rest` answers it
    // there), so that slow work does not hold the handler's own lane; the same exit rules apply.
    void continue_in(CommandLane lane, CommandCall call, CommandHandler rest);

    // Queues `task` in a state file's lane (`SettingsFile` or `WorkspaceFile`; std::nullopt for
    // any other lane) and returns true, or returns false once the lane has closed at exit; the
    // caller then runs the task itself. The runner may outlive the dispatcher.
    using LaneTaskRunner = std::function<bool(std::function<void()>)>;
    std::optional<LaneTaskRunner> state_file_runner(CommandLane lane);

    // At shut-down (and by tests): asks every running call to stop, answers the calls still
    // queued in a lane dropped at exit without running them, and waits for the running tasks
    // (which stop waiting for their reads).
    // Avatar calls dispatched afterwards are answered the same way.
    void join();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace app::host
