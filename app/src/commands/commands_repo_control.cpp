/*
 * Connects the page's repository commands to the repository manager and to the processor of the
 * active repository. Operation commands become control signals, sent through
 * run_with_panic_capture, which turns an exception into an error and tells the processor about it.
 * Clone, create, open and close call the manager directly and answer with its result. Edits of the
 * known-repository list are answered later: the manager queues a save, and the callback made by
 * listed tells the page and answers once that save has ended.
 */
#include "app/commands/commands_repo_control.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <utility>

#include "app/author_discovery.hpp"
#include "app/commands/command_args.hpp"
#include "app/logging.hpp"
#include "app/state_management/clone_lifecycle.hpp"
#include "auth_logic/account_credentials.hpp"
#include "shared_contracts/debug_format.hpp"

namespace app::commands {
namespace sc = shared_contracts;
namespace {

spdlog::logger& log() { return target_logger(kRepoControlLogTarget); }

void report_panic(const std::optional<processor::ControlSender>& control, const std::string& message) {
    log().error("--- PANIC CAPTURED IN COMMAND ---\nMessage: {}", message);
    // control must hold a sender, which run_with_panic_capture has checked. try_send fails on a
    // full queue instead of waiting for room, so reporting a failure cannot hang on a processor
    // that has stopped reading.
    auto offered = control->try_send(sc::processor_control_signal::EnterPanicState{message});
    if (!offered) {
        const char* reason = offered.error() == sc::concurrency::TrySendError::Full ? "no available capacity"
                                                                                    : "channel closed";
        log().error("FATAL: Could not send panic signal to processor: {}. The processor might be stalled or dead.",
                    reason);
    }
}

}  // namespace

sc::Result<void> run_with_panic_capture(const state_management::GlobalAppState& state, const Delivery& delivery) {
    // The sender is fetched once and kept, so the delivery and a later panic report use the same
    // one even if another repository becomes active in between.
    std::optional<processor::ControlSender> control = state.repository_manager->active_control_sender();
    if (!control) return std::unexpected(sc::BackendError::generic(std::string(kNoRepositoryOpen)));
    std::string message;
    try {
        // An error returned by the delivery passes through unchanged; only an exception goes on to
        // the panic report below.
        return delivery(*control);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (const std::string& text) {
        message = text;
    } catch (const char* text) {
        // Building a std::string from a null pointer is undefined, so a thrown null gets the same
        // text as an unknown type.
        message = text != nullptr ? text : "Unknown panic payload";
    } catch (...) {
        message = "Unknown panic payload";
    }
    report_panic(control, message);
    // The caller gets the panic error whether or not the signal reached the processor;
    // report_panic logs a failed send.
    return std::unexpected(sc::BackendError::panic(message));
}

sc::Result<void> send_signal_to_processor(const state_management::GlobalAppState& state,
                                          sc::ProcessorControlSignal signal) {
    // The text is built before the send because the signal is moved away there and could no longer
    // be described afterwards.
    const std::string context = fmt::format("Failed to send {} signal", sc::debug_string(signal));
    return run_with_panic_capture(state, [&](const processor::ControlSender& control) -> sc::Result<void> {
        // A closed channel is an ordinary error of the delivery: it is returned to the caller and
        // does not count as a panic.
        if (!control.send(std::move(signal)))
            return std::unexpected(sc::BackendError::generic(context + ": channel closed"));
        return {};
    });
}

void install_control_commands(host::CommandDispatcher& dispatcher, state_management::GlobalAppStateHandle state) {
    dispatcher.set_handler(
        "continue_operation",
        make_handler([state](const CallArgs& args) -> std::expected<boost::json::value, Refusal> {
            auto op_key = args.take<std::string>("opKey");
            if (!op_key) return std::unexpected(op_key.error());
            auto action = args.take<sc::UserAction>("action");
            if (!action) return std::unexpected(action.error());
            log().info("continue_operation called for op_key: {} with action: {}", *op_key, sc::debug_string(*action));
            // The key and the action are moved into the signal, so the log line above has to come
            // first.
            auto sent = send_signal_to_processor(
                *state, sc::processor_control_signal::ContinuePausedOperation{std::move(*op_key), std::move(*action)});
            if (!sent) return std::unexpected(std::move(sent.error()));
            return nullptr;
        }));
    dispatcher.set_handler(
        "cancel_operation", make_handler([state](const CallArgs& args) -> std::expected<boost::json::value, Refusal> {
            auto op_key = args.take<std::string>("opKey");
            if (!op_key) return std::unexpected(op_key.error());
            log().info("cancel_operation called for op_key: {}", *op_key);
            // The processor reads an empty key as "whatever runs" (the shut-down's cancel); a
            // request of the page must name the operation it means.
            if (op_key->empty())
                return std::unexpected(sc::BackendError::generic("No operation key given: nothing was cancelled"));
            // Success means that the signal was sent, not that the operation has ended. The key
            // goes along for the processor to match.
            auto sent = send_signal_to_processor(*state, sc::processor_control_signal::CancelActiveOperation{*op_key});
            if (!sent) return std::unexpected(std::move(sent.error()));
            return nullptr;
        }));
}

// ---- clone, create, cancel a clone ---------------------------------------------------------

void install_lifecycle_commands(host::CommandDispatcher& dispatcher, state_management::GlobalAppStateHandle state) {
    using Outcome = std::expected<boost::json::value, Refusal>;
    dispatcher.set_handler("clone_repository", make_handler([state](const CallArgs& args) -> Outcome {
        auto url = args.take<std::string>("url");
        if (!url) return std::unexpected(url.error());
        // take_path also refuses paths that local_path_refusal rejects, so a bad target is
        // answered before the manager is asked to do anything.
        auto target_path = args.take_path("targetPath");
        if (!target_path) return std::unexpected(target_path.error());
        // A clone URL can carry a user name and password, as in user:password@host, so the log
        // gets the redacted form while the manager gets the URL as given.
        log().info("clone_repository command invoked: url={}, target_path={}", auth_logic::redact_url_userinfo(*url),
                   *target_path);
        auto operation_id = state->repository_manager->clone_repository(*url, *target_path);
        if (!operation_id) return std::unexpected(std::move(operation_id.error()));
        // The page gets the operation's id, which it passes back as operationId to
        // cancel_lifecycle_operation.
        return boost::json::value(boost::json::string(*operation_id));
    }));
    dispatcher.set_handler("create_repository", make_handler([state](const CallArgs& args) -> Outcome {
        auto target_path = args.take_path("targetPath");
        if (!target_path) return std::unexpected(target_path.error());
        log().info("create_repository command invoked: target_path={}", *target_path);
        auto created = state->repository_manager->create_repository(*target_path);
        if (!created) return std::unexpected(std::move(created.error()));
        return nullptr;
    }));
    dispatcher.set_handler("cancel_lifecycle_operation", make_handler([state](const CallArgs& args) -> Outcome {
        auto operation_id = args.take<std::string>("operationId");
        if (!operation_id) return std::unexpected(operation_id.error());
        log().info("cancel_lifecycle_operation command invoked: operation_id={}", *operation_id);
        // False means that the manager has no such clone to cancel, for example because the id is
        // unknown; the page then gets an error naming the id.
        if (!state->repository_manager->cancel_clone(*operation_id))
            return std::unexpected(
                sc::BackendError::generic(fmt::format("Lifecycle operation '{}' not found", *operation_id)));
        return nullptr;
    }));
}

// ---- opening a repository and the known-repository list ---------------------------------

sc::Result<void> open_repository(const state_management::GlobalAppStateHandle& state, const std::string& path) {
    log().info("Opening/switching repository to path: {}", path);
    // A failed switch returns before author discovery starts, so no discovery runs for a
    // repository that was not opened.
    if (auto switched = state->repository_manager->switch_to(path); !switched) return switched;
    // Detached: nothing waits for it and its outcome is ignored.
    author_discovery::start_author_discovery(path, state);
    return {};
}

namespace {

// The end of a list edit, once it has landed: the page is told and the line logged, or the
// save's failure answered (nothing told). Holds no share of the manager (see
// persist_workspace_queued).
state_management::RepositoryManager::SaveDone listed(state_management::RepositoryManager& manager, std::string key,
                                                     const char* line, ListAnswer answer) {
    // weak_from_this gives an empty pointer unless a shared_ptr owns the manager, and the page
    // would then not be told. The callback stores line as a bare pointer, so it must be a string
    // literal or live as long.
    return [manager = manager.weak_from_this(), key = std::move(key), line, answer = std::move(answer)](
               const sc::Result<void>& persisted) {
        if (!persisted) return answer(persisted);
        // If the manager is gone by the time the save ends, there is no one left to notify, but
        // the caller still gets its answer.
        if (auto live = manager.lock()) live->notify_repository_list_updated();
        // line is not known at compile time, so its format is not checked there: it needs exactly
        // one placeholder, for the key.
        log().info(fmt::runtime(line), key);
        answer({});
    };
}

}  // namespace

// Checks the folder, then the repository, then a running clone, and answers the first refusal
// without touching the list. Each path gives one answer, either here or through the callback of
// the queued save.
void add_repository_to_list(state_management::RepositoryManager& manager, std::string_view path, ListAnswer answer) {
    log().info("add_repository_to_list command invoked: path={}", path);
    // Only a repository joins the list, under the key its sessions have.
    std::error_code ec;
    const std::filesystem::path folder{std::string(path)};
    // With an error code, exists does not throw: a folder that cannot be examined yields false and
    // is answered like a missing one.
    if (!std::filesystem::exists(folder, ec)) {
        answer(std::unexpected(sc::BackendError::generic(fmt::format("Failed to add repository: {} does not exist", path))));
        return;
    }
    // Different spellings of a path, such as one with a trailing slash, are meant to end in one
    // key, so that a repository is not listed twice.
    auto canonical = state_management::canonical_repository_key(path);
    if (!canonical) {
        answer(std::unexpected(sc::BackendError::generic(
            fmt::format("Failed to add repository: {} is not a Git repository ({})", path, canonical.error()))));
        return;
    }
    // A clone in progress owns its folder until it ends; it joins the list by itself.
    if (manager.is_being_cloned(path) || manager.is_being_cloned(*canonical)) {
        // Both the path as given and its canonical key were asked about, since a clone may be
        // registered under either spelling.
        answer(std::unexpected(sc::BackendError::generic(std::string(state_management::kOperationInProgressText))));
        return;
    }
    const std::string key = manager.remember_repository(*canonical);
    // answer is moved into the callback, so nothing after this line may use it; from here on the
    // end of the save decides the reply.
    manager.persist_workspace_queued(key, listed(manager, key, "Added repository to known list: {}", std::move(answer)));
}

void remove_repository_from_list(state_management::RepositoryManager& manager, std::string_view path, ListAnswer answer) {
    log().info("remove_repository_from_list command invoked: path={}", path);
    // There is no check of the folder here, unlike when adding: a repository that was deleted or
    // moved must still be removable from the list. The manager returns the key that the save and
    // the log line use.
    const std::string key = manager.forget_repository(path);
    manager.persist_workspace_queued(key, listed(manager, key, "Removed repository from known list: {}", std::move(answer)));
}

void install_open_and_list_commands(host::CommandDispatcher& dispatcher, state_management::GlobalAppStateHandle state) {
    using Outcome = std::expected<boost::json::value, Refusal>;
    dispatcher.set_handler("open_repository", make_handler([state](const CallArgs& args) -> Outcome {
                               auto path = args.take_path("path");
                               if (!path) return std::unexpected(path.error());
                               // The reply is sent when the switch has been made; author discovery
                               // may still be running then.
                               if (auto opened = open_repository(state, *path); !opened)
                                   return std::unexpected(std::move(opened.error()));
                               return nullptr;
                           }));
    dispatcher.set_handler("close_repository", make_handler([state](const CallArgs&) -> Outcome {
                               log().info("close_repository command invoked");
                               // close_active returns false when there was nothing to close, which
                               // is answered with the same text as a signal sent without an open
                               // repository.
                               if (!state->repository_manager->close_active())
                                   return std::unexpected(sc::BackendError::generic(std::string(kNoRepositoryOpen)));
                               return nullptr;
                           }));
    using ListEdit = void (*)(state_management::RepositoryManager&, std::string_view, ListAnswer);
    // Both edits have the same signature, so one handler serves them; name and edit are copied for
    // each turn of the loop, and edit is captured by value.
    for (auto [name, edit] : {std::pair<const char*, ListEdit>{"add_repository_to_list", &add_repository_to_list},
                              std::pair<const char*, ListEdit>{"remove_repository_from_list", &remove_repository_from_list}}) {
        // Answered once the edit has landed in workspace.json; the lane is free meanwhile, so
        // edits queued behind a held lock fold into one save.
        dispatcher.set_handler(name, make_deferred_handler([state, edit](const CallArgs& args, Answer answer) {
                                   auto path = args.take_path("path");
                                   // A deferred handler gets no reply from a plain return, so a
                                   // refused path has to be answered here or the page would wait
                                   // forever.
                                   if (!path) return answer(std::unexpected(path.error()));
                                   // The edit sees path as a view of a local that ends with this
                                   // handler, while the save may end later. What is needed then
                                   // must be owned, as the key strings in the callbacks of both
                                   // edits are.
                                   edit(*state->repository_manager, *path,
                                        [answer = std::move(answer)](const sc::Result<void>& done) {
                                            // Translates the bare result of the edit into a
                                            // command outcome: the error is copied, as done is
                                            // const, and success becomes a JSON null.
                                            if (!done) return answer(std::unexpected(done.error()));
                                            answer(nullptr);
                                        });
                               }));
    }
}

}  // namespace app::commands
