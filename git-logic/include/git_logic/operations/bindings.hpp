#pragma once
// The operation bindings: which operation runs each of the eighteen repository-changing
// commands, with its metadata, the form of its execution state and what its execute can
// end a pass with.
//
// Each command has a slot, BoundOperation<OperationType>. A slot holding NotYetBound has no
// operation yet: its runner task ends at once with a Generic error naming the command. To
// bind an operation, include its header here and fill the slot:
//
//   template <> struct BoundOperation<OperationType::CreateBranch> {
//       using type = CreateBranchOperation;
//       static type make(repository_command::CreateBranch command) { return {std::move(command.args)}; }
//   };
//
// The static_assert at the end checks every filled slot against the table: the type is an
// Operation, it can be built from its command, and its state has a pending_action slot
// exactly when the table's state form says so.
#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "git_logic/operations/abort_external.hpp"
#include "git_logic/operations/cherry_pick_commits.hpp"
#include "git_logic/operations/continue_external.hpp"
#include "git_logic/operations/create_branch.hpp"
#include "git_logic/operations/delete_branch.hpp"
#include "git_logic/operations/discard_working_directory_changes.hpp"
#include "git_logic/operations/fast_forward_branch.hpp"
#include "git_logic/operations/fetch_operation.hpp"
#include "git_logic/operations/merge_branch.hpp"
#include "git_logic/operations/operation.hpp"
#include "git_logic/operations/push_operation.hpp"
#include "git_logic/operations/rebase_branch.hpp"
#include "git_logic/operations/reorder_commits.hpp"
#include "git_logic/operations/reset_branch_to_ref.hpp"
#include "git_logic/operations/runner.hpp"
#include "git_logic/operations/split_or_reword_commit.hpp"
#include "git_logic/operations/squash_commits.hpp"
#include "git_logic/operations/stage_and_commit.hpp"
#include "git_logic/operations/switch_branch.hpp"
#include "git_logic/operations/undo_commit.hpp"
#include "shared_contracts/operation_records.hpp"

namespace git_logic::operations {

using shared_contracts::OperationType;
namespace repository_command = shared_contracts::repository_command;

// The form of an operation's execution state.
enum class StateForm {
    SharedPlan,           // the shared plan handle alone: a user action is dropped
    PendingActionAndPlan, // pending_action and the shared plan handle
    UndoTarget,           // pending_action and a copy of the undo target
    ReplayState,          // pending_action and the replay progress
    SplitState,           // pending_action, the shared plan and the split's own progress
};

constexpr bool has_pending_action(StateForm form) { return form != StateForm::SharedPlan; }

// What execute can end a pass with (bit set).
enum OutcomeBits : unsigned {
    kEndsCompleted = 1u << 0,
    kEndsCancelled = 1u << 1,
    kEndsPaused = 1u << 2,
    kEndsPausedWithConflictData = 1u << 3,
    kEndsWithError = 1u << 4,
};

struct OperationBinding {
    OperationType type;
    std::string_view command;    // the command's name
    std::string_view operation;  // the operation type's name
    std::string_view module;     // git_logic::operations::<module>
    bool is_cancellable;
    StateForm state_form;
    unsigned outcomes;
    // The fixed error every execute of a placeholder returns.
    std::optional<std::string_view> placeholder_error;
};

inline constexpr unsigned kCompletedOrError = kEndsCompleted | kEndsWithError;
inline constexpr unsigned kReplayOutcomes =
    kEndsCompleted | kEndsCancelled | kEndsPaused | kEndsPausedWithConflictData | kEndsWithError;

// In OperationType order; CancellingForRepositorySwitch (9) has no binding.
inline constexpr std::array<OperationBinding, 18> kOperationBindings{{
    {OperationType::SwitchBranch, "switch_workspace_branch", "SwitchBranchOperation", "switch_branch", true,
     StateForm::SharedPlan, kCompletedOrError | kEndsCancelled, std::nullopt},
    {OperationType::ReorderCommits, "reorder_commits", "ReorderCommitsOperation", "reorder_commits", true,
     StateForm::ReplayState, kReplayOutcomes, std::nullopt},
    {OperationType::SquashCommits, "squash_commits", "SquashCommitsOperation", "squash_commits", true,
     StateForm::PendingActionAndPlan, kEndsWithError, kSquashCommitsNotImplemented},
    {OperationType::CherryPick, "cherry_pick_commits", "CherryPickCommitsOperation", "cherry_pick_commits", true,
     StateForm::ReplayState, kReplayOutcomes, std::nullopt},
    {OperationType::StageAndCommit, "stage_and_commit", "StageAndCommitOperation", "stage_and_commit", true,
     StateForm::PendingActionAndPlan, kCompletedOrError, std::nullopt},
    {OperationType::SplitOrRewordCommit, "split_or_reword_commit", "SplitOrRewordCommitOperation",
     "split_or_reword_commit", true, StateForm::SplitState, kCompletedOrError | kEndsCancelled, std::nullopt},
    {OperationType::UndoCommit, "undo_commit", "UndoCommitOperation", "undo_commit", false, StateForm::UndoTarget,
     kCompletedOrError, std::nullopt},
    {OperationType::FetchFromRemote, "fetch_from_remote", "FetchOperation", "fetch_operation", true,
     StateForm::PendingActionAndPlan, kCompletedOrError, std::nullopt},
    {OperationType::PushToRemote, "push_to_remote", "PushOperation", "push_operation", true, StateForm::SharedPlan,
     kCompletedOrError, std::nullopt},
    {OperationType::FastForwardBranch, "fast_forward_branch", "FastForwardBranchOperation", "fast_forward_branch",
     true, StateForm::SharedPlan, kCompletedOrError, std::nullopt},
    {OperationType::ResetBranchToRef, "reset_branch_to_ref", "ResetBranchToRefOperation", "reset_branch_to_ref",
     false, StateForm::PendingActionAndPlan, kEndsWithError, kResetBranchToRefNotImplemented},
    {OperationType::MergeBranch, "merge_branch", "MergeBranchOperation", "merge_branch", true,
     StateForm::PendingActionAndPlan, kEndsWithError, kMergeBranchNotImplemented},
    {OperationType::RebaseBranch, "rebase_branch", "RebaseBranchOperation", "rebase_branch", true,
     StateForm::PendingActionAndPlan, kEndsWithError, kRebaseBranchNotImplemented},
    {OperationType::ContinueExternalOperation, "continue_external_operation", "ContinueExternalOperation",
     "continue_external", true, StateForm::PendingActionAndPlan, kEndsWithError, kContinueExternalNotImplemented},
    {OperationType::AbortExternalOperation, "abort_external_operation", "AbortExternalOperation", "abort_external",
     true, StateForm::PendingActionAndPlan, kCompletedOrError, std::nullopt},
    {OperationType::DiscardWorkingDirectoryChanges, "discard_working_directory_changes",
     "DiscardWorkingDirectoryChangesOperation", "discard_working_directory_changes", true,
     StateForm::PendingActionAndPlan, kCompletedOrError, std::nullopt},
    {OperationType::CreateBranch, "create_branch", "CreateBranchOperation", "create_branch", true,
     StateForm::SharedPlan, kCompletedOrError, std::nullopt},
    {OperationType::DeleteBranch, "delete_branch", "DeleteBranchOperation", "delete_branch", false,
     StateForm::SharedPlan, kCompletedOrError, std::nullopt},
}};

// The position of an operation type's binding; kOperationBindings.size() for
// CancellingForRepositorySwitch, which has none.
constexpr std::size_t binding_index(OperationType type) {
    for (std::size_t i = 0; i < kOperationBindings.size(); ++i)
        if (kOperationBindings[i].type == type) return i;
    return kOperationBindings.size();
}

// The binding of an operation type; nothing for CancellingForRepositorySwitch.
constexpr const OperationBinding* find_binding(OperationType type) {
    const std::size_t i = binding_index(type);
    return i < kOperationBindings.size() ? &kOperationBindings[i] : nullptr;
}

// The metadata of a new run: a fresh op_key ("<type name>-<21-character id>"), the type and
// the table's is_cancellable.
shared_contracts::OperationMetadata make_operation_metadata(OperationType type);

// ---- the slots ----------------------------------------------------------------------------

// A slot whose operation is not written yet.
struct NotYetBound {};

template <OperationType Type>
struct BoundOperation {
    using type = NotYetBound;
};

// The command each operation type is started by.
template <class Command>
struct CommandOperationType;
#define GIT_STRAVEL_COMMAND_TYPE(Command, Type)                                        \
    template <>                                                                        \
    struct CommandOperationType<repository_command::Command> {                         \
        static constexpr OperationType value = OperationType::Type;                    \
    };
GIT_STRAVEL_COMMAND_TYPE(SwitchWorkspaceBranch, SwitchBranch)
GIT_STRAVEL_COMMAND_TYPE(ReorderCommits, ReorderCommits)
GIT_STRAVEL_COMMAND_TYPE(SquashCommits, SquashCommits)
GIT_STRAVEL_COMMAND_TYPE(CherryPickCommits, CherryPick)
GIT_STRAVEL_COMMAND_TYPE(StageAndCommit, StageAndCommit)
GIT_STRAVEL_COMMAND_TYPE(SplitOrRewordCommit, SplitOrRewordCommit)
GIT_STRAVEL_COMMAND_TYPE(UndoCommit, UndoCommit)
GIT_STRAVEL_COMMAND_TYPE(FetchFromRemote, FetchFromRemote)
GIT_STRAVEL_COMMAND_TYPE(PushToRemote, PushToRemote)
GIT_STRAVEL_COMMAND_TYPE(FastForwardBranch, FastForwardBranch)
GIT_STRAVEL_COMMAND_TYPE(ResetBranchToRef, ResetBranchToRef)
GIT_STRAVEL_COMMAND_TYPE(MergeBranch, MergeBranch)
GIT_STRAVEL_COMMAND_TYPE(RebaseBranch, RebaseBranch)
GIT_STRAVEL_COMMAND_TYPE(ContinueExternalOperation, ContinueExternalOperation)
GIT_STRAVEL_COMMAND_TYPE(AbortExternalOperation, AbortExternalOperation)
GIT_STRAVEL_COMMAND_TYPE(DiscardWorkingDirectoryChanges, DiscardWorkingDirectoryChanges)
GIT_STRAVEL_COMMAND_TYPE(CreateBranch, CreateBranch)
GIT_STRAVEL_COMMAND_TYPE(DeleteBranch, DeleteBranch)
#undef GIT_STRAVEL_COMMAND_TYPE

template <>
struct BoundOperation<OperationType::SwitchBranch> {
    using type = SwitchBranchOperation;
    static type make(repository_command::SwitchWorkspaceBranch command) {
        return type{std::move(command.args.branch_ref)};
    }
};
template <>
struct BoundOperation<OperationType::FastForwardBranch> {
    using type = FastForwardBranchOperation;
    static type make(repository_command::FastForwardBranch command) { return type{std::move(command.args)}; }
};
template <>
struct BoundOperation<OperationType::AbortExternalOperation> {
    using type = AbortExternalOperation;
    static type make(repository_command::AbortExternalOperation) { return type{}; }
};
template <>
struct BoundOperation<OperationType::DiscardWorkingDirectoryChanges> {
    using type = DiscardWorkingDirectoryChangesOperation;
    static type make(repository_command::DiscardWorkingDirectoryChanges command) {
        return type{std::move(command.args.mode)};
    }
};
template <>
struct BoundOperation<OperationType::CreateBranch> {
    using type = CreateBranchOperation;
    static type make(repository_command::CreateBranch command) { return type{std::move(command.args)}; }
};
template <>
struct BoundOperation<OperationType::DeleteBranch> {
    using type = DeleteBranchOperation;
    static type make(repository_command::DeleteBranch command) { return type{std::move(command.args)}; }
};
template <>
struct BoundOperation<OperationType::ReorderCommits> {
    using type = ReorderCommitsOperation;
    static type make(repository_command::ReorderCommits command) { return type{std::move(command.args)}; }
};
template <>
struct BoundOperation<OperationType::CherryPick> {
    using type = CherryPickCommitsOperation;
    static type make(repository_command::CherryPickCommits command) { return type{std::move(command.args)}; }
};
template <>
struct BoundOperation<OperationType::FetchFromRemote> {
    using type = FetchOperation;
    static type make(repository_command::FetchFromRemote command) { return type{std::move(command.args)}; }
};
template <>
struct BoundOperation<OperationType::PushToRemote> {
    using type = PushOperation;
    static type make(repository_command::PushToRemote command) { return type{std::move(command.args)}; }
};
template <>
struct BoundOperation<OperationType::SquashCommits> {
    using type = SquashCommitsOperation;
    static type make(repository_command::SquashCommits command) { return type{std::move(command.args)}; }
};
template <>
struct BoundOperation<OperationType::StageAndCommit> {
    using type = StageAndCommitOperation;
    static type make(repository_command::StageAndCommit command) { return type{std::move(command.args)}; }
};
template <>
struct BoundOperation<OperationType::SplitOrRewordCommit> {
    using type = SplitOrRewordCommitOperation;
    static type make(repository_command::SplitOrRewordCommit command) { return type{std::move(command.args)}; }
};
template <>
struct BoundOperation<OperationType::UndoCommit> {
    using type = UndoCommitOperation;
    static type make(repository_command::UndoCommit command) { return type{command.args.commit_id}; }
};
template <>
struct BoundOperation<OperationType::ResetBranchToRef> {
    using type = ResetBranchToRefOperation;
    static type make(repository_command::ResetBranchToRef command) { return type{std::move(command.args)}; }
};
template <>
struct BoundOperation<OperationType::MergeBranch> {
    using type = MergeBranchOperation;
    static type make(repository_command::MergeBranch command) { return type{std::move(command.args)}; }
};
template <>
struct BoundOperation<OperationType::RebaseBranch> {
    using type = RebaseBranchOperation;
    static type make(repository_command::RebaseBranch command) { return type{std::move(command.args)}; }
};
template <>
struct BoundOperation<OperationType::ContinueExternalOperation> {
    using type = ContinueExternalOperation;
    static type make(repository_command::ContinueExternalOperation) { return type{}; }
};

// ---- the checks ---------------------------------------------------------------------------

template <class Command>
constexpr bool slot_matches_table() {
    constexpr OperationType type = CommandOperationType<Command>::value;
    using Slot = BoundOperation<type>;
    using Op = typename Slot::type;
    if constexpr (std::is_same_v<Op, NotYetBound>) {
        return true;
    } else {
        static_assert(binding_index(type) < kOperationBindings.size(), "an operation bound to a type without a binding");
        constexpr StateForm form = kOperationBindings[binding_index(type)].state_form;
        static_assert(Operation<Op>, "the bound type does not implement the operation contract");
        static_assert(std::is_same_v<decltype(Slot::make(std::declval<Command>())), Op>,
                      "the slot cannot build its operation from the command");
        static_assert(HasPendingAction<typename Op::State> == has_pending_action(form),
                      "the state's pending_action slot does not match the table's state form");
        return true;
    }
}

template <class Variant>
struct AllSlotsMatch;
template <class... Commands>
struct AllSlotsMatch<std::variant<Commands...>> {
    static constexpr bool value = (slot_matches_table<Commands>() && ...);
};
static_assert(AllSlotsMatch<shared_contracts::RepositoryCommand>::value);

// Starts the runner task of a command's operation. A command whose slot is not filled yet
// gets a task that ends at once with Generic "<command> is not available yet".
RunnerTask spawn_operation(shared_contracts::RepositoryCommand command, RunnerSetup setup);

// Whether the command's slot holds an operation.
bool is_bound(OperationType type);

}  // namespace git_logic::operations
