/*
 * Runs named commands on lanes of threads and sees to it that each accepted call is answered once.
 * dispatch looks up the handler, wraps the responder, attaches the exit token and picks the lane
 * by name; continue_in then queues the call on a thread pool or on one of two single-threaded
 * state-file lanes. There run_call invokes the handler and turns an exception into a rejection. A
 * handler can pass the rest of its work to another lane through continue_in with the same wrapped
 * responder. join signals the exit and closes the lanes in a fixed order, the state files last.
 */
#include "app/host/command_dispatcher.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

namespace app::host {
namespace {

constexpr auto kCommandNames = std::to_array<std::string_view>({
    "authenticate_with_github",
    "get_authenticated_accounts",
    "remove_authentication",
    "cancel_authentication",
    "open_repository",
    "close_repository",
    "clone_repository",
    "create_repository",
    "cancel_lifecycle_operation",
    "add_repository_to_list",
    "remove_repository_from_list",
    "continue_operation",
    "cancel_operation",
    "reorder_commits",
    "squash_commits",
    "cherry_pick_commits",
    "switch_workspace_branch",
    "stage_and_commit",
    "split_or_reword_commit",
    "undo_commit",
    "fetch_from_remote",
    "push_to_remote",
    "fast_forward_branch",
    "reset_branch_to_ref",
    "merge_branch",
    "rebase_branch",
    "continue_external_operation",
    "abort_external_operation",
    "discard_working_directory_changes",
    "create_branch",
    "delete_branch",
    "get_file_list_for_range",
    "get_commit_details",
    "get_commit_history_page",
    "get_avatar_data",
    "get_historical_diff",
    "get_workspace_diff",
    "get_in_memory_conflict_diff",
    "show_main_window",
    "frontend_ready",
    "open_external_terminal",
    "load_workspace_state",
    "save_workspace_state",
    "load_settings",
    "save_settings",
});
// Has to be changed together with the list, so a name cannot be added or lost unnoticed.
static_assert(kCommandNames.size() == 45);

// Makes sure a responder answers once: a second answer is dropped with a warning, and a call
// whose handler never answered is rejected when its last copy goes away.
class ReplyOnce {
public:
    ReplyOnce(std::string name, Responder respond) : name_(std::move(name)), respond_(std::move(respond)) {}
    ~ReplyOnce() {
        // exchange sets the flag and returns its old value in one step, so when two threads answer
        // at once only one of them sees false and goes on.
        if (!done_.exchange(true)) {
            respond_(CommandReply::rejection(panic_error(fmt::format("Command '{}' ended without a reply", name_))));
        }
    }
    void operator()(CommandReply reply) {
        if (done_.exchange(true)) {
            spdlog::warn("Command '{}' answered twice; the second answer is dropped", name_);
            return;
        }
        respond_(std::move(reply));
    }

private:
    std::string name_;
    Responder respond_;
    std::atomic<bool> done_{false};
};

}  // namespace

std::span<const std::string_view> application_command_names() { return kCommandNames; }

bool is_application_command(std::string_view name) { return std::ranges::find(kCommandNames, name) != kCommandNames.end(); }

// A name not matched below, extra commands included, runs in the Quick lane. Download is not
// returned for any name; work gets there when a caller of continue_in asks for it.
CommandLane command_lane(std::string_view name) {
    static constexpr auto kRepository = std::to_array<std::string_view>({
        "open_repository",
        "close_repository",
        "clone_repository",
        "create_repository",
        "get_file_list_for_range",
        "get_commit_details",
        "get_commit_history_page",
    });
    static constexpr auto kDiff = std::to_array<std::string_view>({
        "get_historical_diff",
        "get_workspace_diff",
        "get_in_memory_conflict_diff",
    });
    if (name == "save_settings") return CommandLane::SettingsFile;
    if (name == "save_workspace_state" || name == "add_repository_to_list" || name == "remove_repository_from_list")
        return CommandLane::WorkspaceFile;
    if (name == "get_avatar_data") return CommandLane::Avatar;
    if (std::ranges::find(kDiff, name) != kDiff.end()) return CommandLane::Diff;
    if (name == "remove_authentication") return CommandLane::Account;
    if (std::ranges::find(kRepository, name) != kRepository.end()) return CommandLane::Repository;
    return CommandLane::Quick;
}

// The other two commands of the workspace-file lane are not folded, so each of them runs.
bool folded_when_queued(std::string_view name) { return name == "save_settings" || name == "save_workspace_state"; }

// Calls still waiting in these lanes when the exit begins are rejected instead of run. Calls
// accepted by the other lanes still run, and join waits for them.
bool dropped_at_exit(CommandLane lane) {
    return lane == CommandLane::Avatar || lane == CommandLane::Download || lane == CommandLane::Diff;
}

boost::json::value generic_error(std::string_view text) {
    return boost::json::object{{"Generic", boost::json::string(text)}};
}

boost::json::value panic_error(std::string_view message) {
    return boost::json::object{{"Panic", boost::json::object{{"message", boost::json::string(message)}}}};
}

namespace {

// Runs a handler on the lane's thread, answering for it when it throws.
void run_call(const CommandHandler& handler, CommandCall call, CommandLane lane) {
    // Copied before the call is moved into the handler, since the catch blocks need both
    // afterwards.
    auto respond = call.respond;
    auto name = call.name;
    // continue_in makes the same test when it queues the call; this one catches calls that were
    // already waiting when the exit began.
    if (dropped_at_exit(lane) && call.stop.stop_requested()) {
        respond(CommandReply::rejection(generic_error(kDroppedAtExitText)));
        return;
    }
    try {
        handler(std::move(call));
    } catch (const std::exception& e) {
        spdlog::error("Command '{}' failed with an exception: {}", name, e.what());
        // If the handler had answered before it threw, ReplyOnce drops this second answer with a
        // warning.
        respond(CommandReply::rejection(panic_error(e.what())));
    } catch (...) {
        spdlog::error("Command '{}' failed with an unknown exception", name);
        respond(CommandReply::rejection(panic_error("unknown exception")));
    }
}

// The lane of one state file: one thread, calls in order, queued saves of a whole record folded.
class SerialLane {
public:
    explicit SerialLane(CommandLane lane) : lane_(lane), thread_([this] { run(); }) {}
    ~SerialLane() { join(); }

    void post(CommandCall call, CommandHandler handler) {
        std::unique_lock lock(mutex_);
        if (closing_) {
            // Unlocked before answering, because the responder is outside code and must not run
            // under the lane's mutex.
            lock.unlock();
            call.respond(CommandReply::rejection(generic_error(kDroppedAtExitText)));
            return;
        }
        // Only the last queued entry is compared, so a save never moves across another command:
        // with save, add, save queued, both saves run. A save already running has left the queue
        // and is not touched.
        if (folded_when_queued(call.name) && !queue_.empty() && queue_.back().call.name == call.name) {
            // The queued save has not started: the later record replaces it, and its caller is
            // answered with the reply of the save that covers it.
            auto earlier = std::move(queue_.back().call.respond);
            auto later = std::move(call.respond);
            // Folding nests: a third save wraps the responder that already covers the first two,
            // and one reply then reaches all three callers in the order they called.
            call.respond = [earlier = std::move(earlier), later = std::move(later)](CommandReply reply) {
                earlier(reply);
                later(std::move(reply));
            };
            // No notification is needed, as the queue was not empty and the thread will come to
            // this entry anyway.
            queue_.back() = Queued{std::move(call), std::move(handler)};
            return;
        }
        queue_.push_back(Queued{std::move(call), std::move(handler)});
        changed_.notify_all();
    }

    // Queues work of the application itself (no call, no reply, never folded); false once the
    // lane has closed.
    bool post_task(std::function<void()> task) {
        std::scoped_lock lock(mutex_);
        if (closing_) return false;
        CommandCall call;
        // This name matches no folded command, so tasks are not merged with each other; it is also
        // what the log shows when a task throws.
        call.name = "(state file task)";
        call.respond = [](CommandReply) {};  // answered nowhere: run_call may still report a throw
        queue_.push_back(Queued{std::move(call), [task = std::move(task)](CommandCall) { task(); }});
        changed_.notify_all();
        return true;
    }

    // Runs what is queued, then ends the thread.
    void join() {
        {
            std::scoped_lock lock(mutex_);
            // Set under the mutex, so a concurrent post either got its entry in before and has it
            // run, or sees the flag and is turned away.
            closing_ = true;
            changed_.notify_all();
        }
        // The joinable test allows repeated calls, which happen when the dispatcher joins the lane
        // and its destructor joins again.
        if (thread_.joinable()) thread_.join();
    }

private:
    struct Queued {
        CommandCall call;
        CommandHandler handler;
    };

    void run() {
        for (;;) {
            Queued next;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
                // Tested on the queue and not on closing_: a closing lane keeps going until its
                // entries are used up, and an empty queue here means that it is closing.
                if (queue_.empty()) return;
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without the lock, so calls can be queued and folded while this one is at work.
            run_call(next.handler, std::move(next.call), lane_);
        }
    }

    const CommandLane lane_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Queued> queue_;
    bool closing_ = false;
    // Declared last because the constructor starts the thread, which uses the members above at
    // once.
    std::thread thread_;
};

}  // namespace

struct CommandDispatcher::Impl {
    // Each pool gets the full count: with 4 threads that makes 6 * 4 = 24 pool threads, plus one
    // for each state-file lane.
    explicit Impl(std::size_t threads)
        : quick(threads), repository(threads), diff(threads), account(threads), avatar(threads), download(threads) {}
    // Shared with the task runners handed out, which may outlive the dispatcher.
    std::shared_ptr<SerialLane> settings_file = std::make_shared<SerialLane>(CommandLane::SettingsFile);
    std::shared_ptr<SerialLane> workspace_file = std::make_shared<SerialLane>(CommandLane::WorkspaceFile);
    // Null for the pooled lanes; continue_in and state_file_runner tell the two kinds of lane
    // apart by this.
    std::shared_ptr<SerialLane> serial_lane(CommandLane lane) {
        if (lane == CommandLane::SettingsFile) return settings_file;
        if (lane == CommandLane::WorkspaceFile) return workspace_file;
        return nullptr;
    }
    boost::asio::thread_pool quick;
    boost::asio::thread_pool repository;
    boost::asio::thread_pool diff;
    boost::asio::thread_pool account;
    boost::asio::thread_pool avatar;
    boost::asio::thread_pool download;
    boost::asio::thread_pool& pool_for(CommandLane lane) {
        switch (lane) {
            case CommandLane::Download: return download;
            case CommandLane::Avatar: return avatar;
            case CommandLane::Account: return account;
            case CommandLane::Repository: return repository;
            case CommandLane::Diff: return diff;
            // continue_in takes the two file lanes out before it asks for a pool, so they are
            // listed only to complete the switch.
            case CommandLane::Quick:
            case CommandLane::SettingsFile:
            case CommandLane::WorkspaceFile: break;
        }
        return quick;
    }
    std::stop_source exiting;
    // Guards the handler map; the lanes have their own synchronization.
    std::mutex mutex;
    std::unordered_map<std::string, CommandHandler> handlers;
};

CommandDispatcher::CommandDispatcher(std::size_t worker_threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(1, worker_threads))) {}

CommandDispatcher::~CommandDispatcher() { join(); }

// Refuses a name that is not in the application's list, while add_extra_command takes any name.
// Both replace an earlier handler of the same name.
bool CommandDispatcher::set_handler(std::string_view name, CommandHandler handler) {
    if (!is_application_command(name)) return false;
    std::scoped_lock lock(impl_->mutex);
    impl_->handlers[std::string(name)] = std::move(handler);
    return true;
}

void CommandDispatcher::add_extra_command(std::string name, CommandHandler handler) {
    std::scoped_lock lock(impl_->mutex);
    impl_->handlers[std::move(name)] = std::move(handler);
}

bool CommandDispatcher::dispatch(CommandCall call) {
    CommandHandler handler;
    {
        std::scoped_lock lock(impl_->mutex);
        // The handler is copied out, so it runs without the lock and a later replacement does not
        // affect this call.
        if (auto it = impl_->handlers.find(call.name); it != impl_->handlers.end()) handler = it->second;
    }
    if (!handler) {
        // With false the responder has not been called, so the answer is left to the caller. A
        // listed name without a handler is accepted and rejected through its lane like any other
        // call.
        if (!is_application_command(call.name)) return false;
        handler = [](CommandCall c) {
            c.respond(CommandReply::rejection(generic_error(fmt::format("Command '{}' is not implemented yet", c.name))));
        };
    }
    // Shared because the responder is copied along the way, for example in run_call. When the last
    // copy goes without an answer, the ReplyOnce destructor sends the rejection.
    auto once = std::make_shared<ReplyOnce>(call.name, std::move(call.respond));
    call.respond = [once](CommandReply reply) { (*once)(std::move(reply)); };
    call.stop = impl_->exiting.get_token();
    // The lane is read before the call is moved into the hand-over (an argument moved from in
    // the same call may be moved first).
    const CommandLane lane = command_lane(call.name);
    continue_in(lane, std::move(call), std::move(handler));
    return true;
}

// A handler that moves its work on hands over its own call, so the responder and the exit token
// stay the same. It must not answer before that, or the later answer is dropped.
void CommandDispatcher::continue_in(CommandLane lane, CommandCall call, CommandHandler rest) {
    if (dropped_at_exit(lane) && call.stop.stop_requested()) {
        call.respond(CommandReply::rejection(generic_error(kDroppedAtExitText)));
        return;
    }
    if (auto serial = impl_->serial_lane(lane)) {
        serial->post(std::move(call), std::move(rest));
        return;
    }
    // The lambda is mutable so that the call can be moved out of it into run_call.
    boost::asio::post(impl_->pool_for(lane), [handler = std::move(rest), call = std::move(call), lane]() mutable {
        run_call(handler, std::move(call), lane);
    });
}

// Gives nothing for a pooled lane. The runner keeps the lane alive by itself; used after the
// dispatcher has joined, it returns false and the task does not run.
std::optional<CommandDispatcher::LaneTaskRunner> CommandDispatcher::state_file_runner(CommandLane lane) {
    auto serial = impl_->serial_lane(lane);
    if (!serial) return std::nullopt;
    return [serial](std::function<void()> task) { return serial->post_task(std::move(task)); };
}

// May be called before the destructor, which calls it again; joining a lane that has already ended
// does nothing.
void CommandDispatcher::join() {
    if (!impl_) return;
    // Requested before the first join, so that calls waiting in the droppable lanes are rejected
    // quickly instead of being waited for.
    impl_->exiting.request_stop();
    impl_->avatar.join();  // before the downloads it may hand on
    impl_->download.join();
    impl_->diff.join();
    impl_->account.join();
    impl_->quick.join();
    impl_->repository.join();
    // The saves still queued hand their edits to the files' queues, which the shell closes
    // after this (one bounded wait per file): the user's last change lands.
    impl_->settings_file->join();
    impl_->workspace_file->join();
}

}  // namespace app::host
