/*
 * Registers the commands that change a repository and forwards them to the processor of the active
 * one. A handler turns the call's arguments into a command variant, and send_command_to_processor
 * looks up the active context and puts the command on its channel. A successful reply therefore
 * means that the command was sent, not that it has been carried out. The name list and the
 * registrations are separate, so a new command has to be added to both.
 */
#include "app/commands/commands_repo_write.hpp"

#include <fmt/format.h>

#include "app/commands/command_args.hpp"
#include "app/commands/commands_repo_control.hpp"
#include "shared_contracts/debug_format.hpp"

namespace app::commands {
namespace sc = shared_contracts;
namespace rc = shared_contracts::repository_command;
namespace {

using Outcome = std::expected<boost::json::value, Refusal>;

// Success has no data to report, so the page receives a JSON null; a failed send becomes the
// refusal.
Outcome reply_of(sc::Result<void> sent) {
    if (!sent) return std::unexpected(std::move(sent.error()));
    return nullptr;
}

// A command whose variant carries the record read from "args".
template <class Variant>
void install_args_command(host::CommandDispatcher& dispatcher, std::string_view name,
                          const state_management::GlobalAppStateHandle& state) {
    using Args = decltype(Variant::args);
    // The argument type is read off the variant's own args member, so a registration needs just
    // the variant and its name. The state handle is captured by value, because the parameter is a
    // reference that may not outlive this call.
    dispatcher.set_handler(name, make_handler([state](const CallArgs& call) -> Outcome {
                               auto args = call.take<Args>("args");
                               if (!args) return std::unexpected(args.error());
                               return reply_of(send_command_to_processor(*state, Variant{std::move(*args)}));
                           }));
}

// A command without arguments: whatever keys the call carries are ignored.
template <class Variant>
void install_unit_command(host::CommandDispatcher& dispatcher, std::string_view name,
                          const state_management::GlobalAppStateHandle& state) {
    dispatcher.set_handler(name, make_handler([state](const CallArgs&) -> Outcome {
                               return reply_of(send_command_to_processor(*state, Variant{}));
                           }));
}

}  // namespace

sc::Result<void> send_command_to_processor(const state_management::GlobalAppState& state,
                                           sc::RepositoryCommand command) {
    // The description has to be made first: the command is moved into the channel below, and the
    // text is still needed if that send fails.
    const std::string context = fmt::format("Failed to send {} command", sc::debug_string(command));
    // The control sender offered to the callback is ignored, as the command travels on the
    // repository's own channel. Having no active repository is an ordinary error here, returned
    // before anything is sent.
    return run_with_panic_capture(state, [&](const processor::ControlSender&) -> sc::Result<void> {
        auto active = state.repository_manager->active_context();
        if (!active) return std::unexpected(sc::BackendError::generic(std::string(kNoRepositoryOpen)));
        // The sender is copied so that the context can be released before the send; the copy is
        // enough to reach the channel.
        processor::CommandSender sender = active->command_sender;
        active.reset();
        // The command is moved away here, so the callback can do its work only once. A false
        // result is reported as a closed channel, together with the description made above.
        if (!sender.send(std::move(command)))
            return std::unexpected(sc::BackendError::generic(context + ": channel closed"));
        return {};
    });
}

// The array is static, so the returned span stays valid after the call.
std::span<const std::string_view> write_command_names() {
    static constexpr std::string_view kNames[] = {
        "switch_workspace_branch", "reorder_commits", "squash_commits", "cherry_pick_commits",
        "stage_and_commit", "split_or_reword_commit", "undo_commit", "fetch_from_remote",
        "push_to_remote", "fast_forward_branch", "reset_branch_to_ref", "merge_branch",
        "rebase_branch", "continue_external_operation", "abort_external_operation",
        "discard_working_directory_changes", "create_branch", "delete_branch"};
    return kNames;
}

void install_write_commands(host::CommandDispatcher& dispatcher, state_management::GlobalAppStateHandle state) {
    // Registered by hand because the page sends a bare "branchRef" here instead of a record under
    // "args"; the handler wraps it in the argument record the variant expects.
    dispatcher.set_handler("switch_workspace_branch", make_handler([state](const CallArgs& call) -> Outcome {
                               auto branch = call.take<sc::BranchRef>("branchRef");
                               if (!branch) return std::unexpected(branch.error());
                               return reply_of(send_command_to_processor(
                                   *state, rc::SwitchWorkspaceBranch{sc::SwitchWorkspaceBranchArgs{std::move(*branch)}}));
                           }));
    install_args_command<rc::ReorderCommits>(dispatcher, "reorder_commits", state);
    install_args_command<rc::SquashCommits>(dispatcher, "squash_commits", state);
    install_args_command<rc::CherryPickCommits>(dispatcher, "cherry_pick_commits", state);
    install_args_command<rc::StageAndCommit>(dispatcher, "stage_and_commit", state);
    install_args_command<rc::SplitOrRewordCommit>(dispatcher, "split_or_reword_commit", state);
    install_args_command<rc::UndoCommit>(dispatcher, "undo_commit", state);
    install_args_command<rc::FetchFromRemote>(dispatcher, "fetch_from_remote", state);
    install_args_command<rc::PushToRemote>(dispatcher, "push_to_remote", state);
    install_args_command<rc::FastForwardBranch>(dispatcher, "fast_forward_branch", state);
    install_args_command<rc::ResetBranchToRef>(dispatcher, "reset_branch_to_ref", state);
    install_args_command<rc::MergeBranch>(dispatcher, "merge_branch", state);
    install_args_command<rc::RebaseBranch>(dispatcher, "rebase_branch", state);
    // These two act on whatever operation is under way and take no arguments, hence the unit form.
    install_unit_command<rc::ContinueExternalOperation>(dispatcher, "continue_external_operation", state);
    install_unit_command<rc::AbortExternalOperation>(dispatcher, "abort_external_operation", state);
    install_args_command<rc::DiscardWorkingDirectoryChanges>(dispatcher, "discard_working_directory_changes", state);
    install_args_command<rc::CreateBranch>(dispatcher, "create_branch", state);
    install_args_command<rc::DeleteBranch>(dispatcher, "delete_branch", state);
}

}  // namespace app::commands
