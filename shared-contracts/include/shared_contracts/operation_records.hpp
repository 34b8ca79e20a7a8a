/*
 * Defines plain value types with no behaviour of their own: structs grouped into std::variant
 * unions, plus the Boost.Describe lists and JsonUnion forms from which the generic JSON code
 * writes them. A RepositoryCommand asks for work and maps to an OperationType, which
 * OperationMetadata carries on into ProcessorStatus and the completion report. Progress, pause
 * reasons and events are written for the page, and a UserAction read from JSON goes back inside a
 * ProcessorControlSignal. The order of enumerators, alternatives and described fields is part of
 * the contract: it fixes default values, the command-to-type mapping and the order of JSON keys.
 */
#pragma once
// What travels between the command handlers, the command processor, the
// operation runner, the state broadcaster and the page about one
// repository-changing operation.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared_contracts/command_args.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/json_forms.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/read_results.hpp"
#include "shared_contracts/timestamp.hpp"

namespace shared_contracts {

// Written {"type":"Name"} everywhere, also inside context and rejected_operation.
enum class OperationType {
    // Enumerator order matters: operation_type_of is specified by position, so inserting or moving
    // a name shifts the types that commands map to. CancellingForRepositorySwitch (9) is the one
    // type without a command, which is why the mapping skips a number there.
    SwitchBranch, ReorderCommits, SquashCommits, CherryPick, StageAndCommit, SplitOrRewordCommit,
    UndoCommit, FetchFromRemote, PushToRemote, CancellingForRepositorySwitch, FastForwardBranch,
    ResetBranchToRef, MergeBranch, RebaseBranch, ContinueExternalOperation, AbortExternalOperation,
    DiscardWorkingDirectoryChanges, CreateBranch, DeleteBranch
};
// Must repeat every enumerator. One left out still compiles, but enum_name then returns an empty
// string for it. With the "type" key given below, CherryPick is written {"type":"CherryPick"}; the
// generic enum reader takes "CherryPick" or {"CherryPick":null} instead, so the written form does
// not read back.
BOOST_DESCRIBE_ENUM(OperationType, SwitchBranch, ReorderCommits, SquashCommits, CherryPick, StageAndCommit,
                    SplitOrRewordCommit, UndoCommit, FetchFromRemote, PushToRemote, CancellingForRepositorySwitch,
                    FastForwardBranch, ResetBranchToRef, MergeBranch, RebaseBranch, ContinueExternalOperation,
                    AbortExternalOperation, DiscardWorkingDirectoryChanges, CreateBranch, DeleteBranch)
template <> struct JsonEnumTag<OperationType> { static constexpr std::string_view key = "type"; };

// The variant name ("CherryPick"): first part of an op_key, used in logs.
std::string_view operation_type_name(OperationType t);

// ---- AppRepoStatus (tagged by "type") --------------------------------------
namespace app_repo_status {
// As the first alternative, None is what a default-constructed AppRepoStatus holds. Putting
// another alternative first would change that default.
SC_UNIT_VARIANT(None)
struct InitialOpening {
    // This text is the JSON tag, so changing it changes what the page receives even if the struct
    // keeps its name. Being static and undescribed, kName is not written as a field.
    static constexpr std::string_view kName = "InitialOpening";
    std::string path;
    friend bool operator==(const InitialOpening&, const InitialOpening&) = default;
};
// Fields are written in the order of this list, not of the struct. A field added to the struct but
// not here compiles and is silently left out of the JSON.
BOOST_DESCRIBE_STRUCT(InitialOpening, (), (path))
struct Switching {
    static constexpr std::string_view kName = "Switching";
    std::string path;
    friend bool operator==(const Switching&, const Switching&) = default;
};
BOOST_DESCRIBE_STRUCT(Switching, (), (path))
SC_UNIT_VARIANT(Ready)
// No repository is open: opening `path` failed for `reason` (the page shows it in the hub).
struct OpenFailed {
    static constexpr std::string_view kName = "OpenFailed";
    std::string path;
    std::string reason;
    friend bool operator==(const OpenFailed&, const OpenFailed&) = default;
};
BOOST_DESCRIBE_STRUCT(OpenFailed, (), (path, reason))
// The repository at `path` is open but cannot be read (deleted, damaged) for `reason`; the page
// offers to close it.
struct Unavailable {
    static constexpr std::string_view kName = "Unavailable";
    std::string path;
    std::string reason;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
BOOST_DESCRIBE_STRUCT(Unavailable, (), (path, reason))
}  // namespace app_repo_status
using AppRepoStatus = std::variant<app_repo_status::None, app_repo_status::InitialOpening,
                                   app_repo_status::Switching, app_repo_status::Ready,
                                   app_repo_status::OpenFailed, app_repo_status::Unavailable>;
// The fields sit beside the tag, as in {"type":"OpenFailed","path":"/r","reason":"denied"}, so no
// alternative may have a field called "type". The last string appears in reader errors only.
template <> struct JsonUnion<AppRepoStatus> { static constexpr UnionForm form{TagStyle::ByKey, "type", "AppRepoStatus"}; };

// ---- UserAction (tagged by "type"; the one record here read from JSON) ----
namespace user_action {
// First alternative, hence the value read_json starts from before it reads. A failed read returns
// the error and not this value, so bad input cannot turn into an Abort.
SC_UNIT_VARIANT(Abort)
struct ContinueAfterInMemResolution {
    static constexpr std::string_view kName = "ContinueAfterInMemResolution";
    // Required, since it is not optional: without the key the read fails with "missing field
    // `file_modifications`", while an empty array is accepted.
    std::vector<FileModificationIntent> file_modifications;
    // A nested record goes through the record reader, which also applies its check_read if it has
    // one. The alternatives of a union are filled by read_members directly, so a check_read
    // declared for ContinueAfterInMemResolution itself would not be called.
    CommitMessage commit_message;
    friend bool operator==(const ContinueAfterInMemResolution&, const ContinueAfterInMemResolution&) = default;
};
BOOST_DESCRIBE_STRUCT(ContinueAfterInMemResolution, (), (file_modifications, commit_message))
SC_UNIT_VARIANT(CheckoutConflictToDisk)
struct ContinueAfterInternalDiskResolution {
    // Same fields as ContinueAfterInMemResolution, so the tag is all that tells the two apart in
    // JSON. Keep them as separate types: std::visit then selects the kind of resolution by type.
    static constexpr std::string_view kName = "ContinueAfterInternalDiskResolution";
    std::vector<FileModificationIntent> file_modifications;
    CommitMessage commit_message;
    friend bool operator==(const ContinueAfterInternalDiskResolution&, const ContinueAfterInternalDiskResolution&) = default;
};
BOOST_DESCRIBE_STRUCT(ContinueAfterInternalDiskResolution, (), (file_modifications, commit_message))
struct DiscardWhilePaused {
    static constexpr std::string_view kName = "DiscardWhilePaused";
    std::vector<std::string> paths;
    friend bool operator==(const DiscardWhilePaused&, const DiscardWhilePaused&) = default;
};
BOOST_DESCRIBE_STRUCT(DiscardWhilePaused, (), (paths))
}  // namespace user_action
using UserAction = std::variant<user_action::Abort, user_action::ContinueAfterInMemResolution,
                                user_action::CheckoutConflictToDisk,
                                user_action::ContinueAfterInternalDiskResolution, user_action::DiscardWhilePaused>;
// ByKey is the one form the reader accepts. {"type":"DiscardWhilePaused","paths":["a.txt"]} and
// ["DiscardWhilePaused",["a.txt"]] give the same value. Naming the variant by number, as in
// [4,["a.txt"]], fails at top level, because read_json starts with inside_tagged false.
template <> struct JsonUnion<UserAction> { static constexpr UnionForm form{TagStyle::ByKey, "type", "UserAction"}; };

// ---- operation identity and progress ---------------------------------------
struct OperationMetadata {
    // An enumerator name cannot contain '-', so the text of an op_key before its first '-' is the
    // type name, whatever the random part holds.
    SC_RECORD_NAME(OperationMetadata)
    std::string op_key;  // "<OperationType name>-<21-char random id>"
    // The default is only enumerator 0, there to avoid an indeterminate value; it does not mean
    // "unknown". Whoever builds the record must set the real type, the same one that op_key begins
    // with.
    OperationType context = OperationType::SwitchBranch;
    bool is_cancellable = false;
    friend bool operator==(const OperationMetadata&, const OperationMetadata&) = default;
};
BOOST_DESCRIBE_STRUCT(OperationMetadata, (), (op_key, context, is_cancellable))

// "<type name>-<random id>"
std::string make_op_key(OperationType t);

namespace progress_step {
struct Message {
    static constexpr std::string_view kName = "Message";
    std::string label;
    friend bool operator==(const Message&, const Message&) = default;
};
BOOST_DESCRIBE_STRUCT(Message, (), (label))
struct FileCheckout {
    static constexpr std::string_view kName = "FileCheckout";
    std::string label;
    std::string file_name;
    friend bool operator==(const FileCheckout&, const FileCheckout&) = default;
};
BOOST_DESCRIBE_STRUCT(FileCheckout, (), (label, file_name))
}  // namespace progress_step
using ProgressStep = std::variant<progress_step::Message, progress_step::FileCheckout>;
// Fields go into their own object here:
// {"type":"FileCheckout","payload":{"label":"Checkout","file_name":"a.txt"}}. This form can be
// written but not read: the union reader has a static_assert for ByKey.
template <> struct JsonUnion<ProgressStep> { static constexpr UnionForm form{TagStyle::Adjacent, "type", "ProgressStep"}; };

struct OperationProgress {
    SC_RECORD_NAME(OperationProgress)
    ProgressStep step;
    // Both counters start at 0 and nothing here ties them together, so code that divides by
    // total_steps must allow for 0.
    std::uint32_t current_step = 0;
    std::uint32_t total_steps = 0;
    friend bool operator==(const OperationProgress&, const OperationProgress&) = default;
};
BOOST_DESCRIBE_STRUCT(OperationProgress, (), (step, current_step, total_steps))

// ---- PauseReason (externally tagged) ---------------------------------------
namespace pause_reason {
struct InMemConflict {
    static constexpr std::string_view kName = "InMemConflict";
    std::vector<ChangedFile> changed_files;
    // The default 0 lies outside that counting, so code reporting a conflict has to set the step.
    std::uint32_t current_step = 0;  // counted from 1
    std::uint32_t total_steps = 0;
    // An ObjectId left unset is the all-zero id and is written as 40 zeros, not as null.
    ObjectId commit_being_applied_oid;
    ObjectId original_parent_oid;
    ConflictMetadata metadata;
    // The defaulted comparison needs == on every member type. If one lacks it, the operator is
    // silently deleted, and the error shows up only where the enclosing variant is compared.
    friend bool operator==(const InMemConflict&, const InMemConflict&) = default;
};
BOOST_DESCRIBE_STRUCT(InMemConflict, (),
                      (changed_files, current_step, total_steps, commit_being_applied_oid, original_parent_oid,
                       metadata))
struct InternalDiskConflict {
    // Carries the same fields as InMemConflict except changed_files, so code handling both must
    // not expect a file list here.
    static constexpr std::string_view kName = "InternalDiskConflict";
    std::uint32_t current_step = 0;
    std::uint32_t total_steps = 0;
    ObjectId commit_being_applied_oid;
    ObjectId original_parent_oid;
    ConflictMetadata metadata;
    friend bool operator==(const InternalDiskConflict&, const InternalDiskConflict&) = default;
};
BOOST_DESCRIBE_STRUCT(InternalDiskConflict, (),
                      (current_step, total_steps, commit_being_applied_oid, original_parent_oid, metadata))
}  // namespace pause_reason
using PauseReason = std::variant<pause_reason::InMemConflict, pause_reason::InternalDiskConflict>;
// The variant name is itself the key, as in {"InternalDiskConflict":{"current_step":2,...}}, so
// the tag key stays empty and the writer does not use it.
template <> struct JsonUnion<PauseReason> { static constexpr UnionForm form{TagStyle::External, {}, "PauseReason"}; };

// ---- ProcessorStatus (externally tagged; Idle is the bare string) ----------
namespace processor_status {
// First alternative, so a default-constructed ProcessorStatus is Idle.
SC_UNIT_VARIANT(Idle)
struct Busy {
    static constexpr std::string_view kName = "Busy";
    OperationMetadata metadata;
    // Without progress the key is still written, as "progress":null; the writer does not drop
    // empty optionals.
    std::optional<OperationProgress> progress;
    friend bool operator==(const Busy&, const Busy&) = default;
};
BOOST_DESCRIBE_STRUCT(Busy, (), (metadata, progress))
struct Paused {
    static constexpr std::string_view kName = "Paused";
    OperationMetadata metadata;
    std::optional<OperationProgress> progress;
    // Defaults to an InMemConflict with empty fields, which looks like a real reason, so it must
    // be set whenever a Paused is built.
    PauseReason reason;
    bool filesystem_changed = false;
    friend bool operator==(const Paused&, const Paused&) = default;
};
BOOST_DESCRIBE_STRUCT(Paused, (), (metadata, progress, reason, filesystem_changed))
struct Locked {
    static constexpr std::string_view kName = "Locked";
    BackendError reason;
    friend bool operator==(const Locked&, const Locked&) = default;
};
BOOST_DESCRIBE_STRUCT(Locked, (), (reason))
}  // namespace processor_status
using ProcessorStatus = std::variant<processor_status::Idle, processor_status::Busy, processor_status::Paused,
                                     processor_status::Locked>;
// Whether an alternative has fields decides its shape: Idle is written "Idle", Locked
// {"Locked":{"reason":...}}. Giving Idle a field would turn the string into an object and break a
// reader that compares strings.
template <> struct JsonUnion<ProcessorStatus> { static constexpr UnionForm form{TagStyle::External, {}, "ProcessorStatus"}; };

// ---- completion -------------------------------------------------------------
namespace completion_report {
SC_UNIT_VARIANT(Success)
SC_UNIT_VARIANT(Cancelled)
struct Failure {
    static constexpr std::string_view kName = "Failure";
    // Written beside the tag, {"type":"Failure","failure":{...}}, so the error's own keys stay one
    // level down and cannot collide with "type".
    BackendError failure;
    friend bool operator==(const Failure&, const Failure&) = default;
};
BOOST_DESCRIBE_STRUCT(Failure, (), (failure))
}  // namespace completion_report
using CompletionReport = std::variant<completion_report::Success, completion_report::Cancelled,
                                      completion_report::Failure>;
template <> struct JsonUnion<CompletionReport> { static constexpr UnionForm form{TagStyle::ByKey, "type", "CompletionReport"}; };

struct LastCompletionReport {
    SC_RECORD_NAME(LastCompletionReport)
    std::string id;      // fresh random id per report
    UtcTime timestamp{};  // RFC 3339 text in JSON
    // The report variant says only how the operation ended; this is what says which operation it
    // was.
    OperationMetadata metadata;
    CompletionReport report;
    friend bool operator==(const LastCompletionReport&, const LastCompletionReport&) = default;
};
BOOST_DESCRIBE_STRUCT(LastCompletionReport, (), (id, timestamp, metadata, report))

// ---- BackendEvent (adjacently tagged) ---------------------------------------
namespace backend_event {
struct CommandRejected {
    static constexpr std::string_view kName = "CommandRejected";
    // A rejected command is identified by its type alone; no op_key is carried. On the wire it is
    // nested:
    // {"type":"CommandRejected","payload":{"rejected_operation":{"type":"MergeBranch"},"reason":"busy"}}.
    OperationType rejected_operation = OperationType::SwitchBranch;
    std::string reason;
    friend bool operator==(const CommandRejected&, const CommandRejected&) = default;
};
BOOST_DESCRIBE_STRUCT(CommandRejected, (), (rejected_operation, reason))
// Something the user must know that belongs to no command (a state file set aside at start-up).
struct Notice {
    static constexpr std::string_view kName = "Notice";
    std::string message;
    friend bool operator==(const Notice&, const Notice&) = default;
};
BOOST_DESCRIBE_STRUCT(Notice, (), (message))
}  // namespace backend_event
using CommandRejectedPayload = backend_event::CommandRejected;
using BackendEvent = std::variant<backend_event::CommandRejected, backend_event::Notice>;
template <> struct JsonUnion<BackendEvent> { static constexpr UnionForm form{TagStyle::Adjacent, "type", "BackendEvent"}; };

// ---- RepositoryCommand (in process only) ------------------------------------
namespace repository_command {
// Wraps an argument record in a type of its own, so that each command is a distinct alternative
// that std::visit can select. Args needs an == for the defaulted comparison. RepositoryCommand has
// no JsonUnion, so the generic union writer and reader do not apply to it.
#define SC_COMMAND_VARIANT(Name, Args)                                    \
    struct Name {                                                         \
        static constexpr std::string_view kName = #Name;                  \
        Args args;                                                        \
        friend bool operator==(const Name&, const Name&) = default;       \
    };                                                                    \
    BOOST_DESCRIBE_STRUCT(Name, (), (args))
// Command names need not equal type names: SwitchWorkspaceBranch goes with SwitchBranch and
// CherryPickCommits with CherryPick. The link is the position in the RepositoryCommand variant:
// FastForwardBranch at 9 gives type 10, DeleteBranch at 17 gives type 18. Adding a command at the
// end of both lists keeps the offset; adding one in the middle needs the mapping changed too.
SC_COMMAND_VARIANT(SwitchWorkspaceBranch, SwitchWorkspaceBranchArgs)
SC_COMMAND_VARIANT(ReorderCommits, ReorderCommitsArgs)
SC_COMMAND_VARIANT(SquashCommits, SquashCommitsArgs)
SC_COMMAND_VARIANT(CherryPickCommits, CherryPickArgs)
SC_COMMAND_VARIANT(StageAndCommit, StageAndCommitArgs)
SC_COMMAND_VARIANT(SplitOrRewordCommit, SplitOrRewordCommitArgs)
SC_COMMAND_VARIANT(UndoCommit, UndoCommitArgs)
SC_COMMAND_VARIANT(FetchFromRemote, FetchArgs)
SC_COMMAND_VARIANT(PushToRemote, PushArgs)
SC_COMMAND_VARIANT(FastForwardBranch, FastForwardBranchArgs)
SC_COMMAND_VARIANT(ResetBranchToRef, ResetBranchToRefArgs)
SC_COMMAND_VARIANT(MergeBranch, MergeBranchArgs)
SC_COMMAND_VARIANT(RebaseBranch, RebaseBranchArgs)
SC_UNIT_VARIANT(ContinueExternalOperation)
SC_UNIT_VARIANT(AbortExternalOperation)
SC_COMMAND_VARIANT(DiscardWorkingDirectoryChanges, DiscardWorkingDirectoryChangesArgs)
SC_COMMAND_VARIANT(CreateBranch, CreateBranchArgs)
SC_COMMAND_VARIANT(DeleteBranch, DeleteBranchArgs)
#undef SC_COMMAND_VARIANT
}  // namespace repository_command
using RepositoryCommand = std::variant<
    repository_command::SwitchWorkspaceBranch, repository_command::ReorderCommits,
    repository_command::SquashCommits, repository_command::CherryPickCommits, repository_command::StageAndCommit,
    repository_command::SplitOrRewordCommit, repository_command::UndoCommit, repository_command::FetchFromRemote,
    repository_command::PushToRemote, repository_command::FastForwardBranch, repository_command::ResetBranchToRef,
    repository_command::MergeBranch, repository_command::RebaseBranch,
    repository_command::ContinueExternalOperation, repository_command::AbortExternalOperation,
    repository_command::DiscardWorkingDirectoryChanges, repository_command::CreateBranch,
    repository_command::DeleteBranch>;

// Positions 0..8 map to types 0..8, positions 9..17 to types 10..18.
OperationType operation_type_of(const RepositoryCommand& command);

// ---- ProcessorControlSignal (in process only) -------------------------------
namespace processor_control_signal {
struct ContinuePausedOperation {
    static constexpr std::string_view kName = "ContinuePausedOperation";
    // Names the operation the answer is meant for, so that a receiver can compare it with the
    // op_key of the one now paused.
    std::string op_key;
    // Holds Abort until assigned, so a signal built without setting it asks for an abort.
    UserAction action;
    friend bool operator==(const ContinuePausedOperation&, const ContinuePausedOperation&) = default;
};
BOOST_DESCRIBE_STRUCT(ContinuePausedOperation, (), (op_key, action))
struct CancelActiveOperation {
    static constexpr std::string_view kName = "CancelActiveOperation";
    std::string op_key;
    friend bool operator==(const CancelActiveOperation&, const CancelActiveOperation&) = default;
};
BOOST_DESCRIBE_STRUCT(CancelActiveOperation, (), (op_key))
SC_UNIT_VARIANT(ShutdownRequest)
struct EnterPanicState {
    static constexpr std::string_view kName = "EnterPanicState";
    std::string message;
    friend bool operator==(const EnterPanicState&, const EnterPanicState&) = default;
};
BOOST_DESCRIBE_STRUCT(EnterPanicState, (), (message))
struct BroadcastAppRepoStatus {
    static constexpr std::string_view kName = "BroadcastAppRepoStatus";
    // Carries the whole status and not a change to it; left unset, it is None. Like
    // RepositoryCommand, the signal union has no JSON form, though the AppRepoStatus inside it
    // does.
    AppRepoStatus status;
    friend bool operator==(const BroadcastAppRepoStatus&, const BroadcastAppRepoStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(BroadcastAppRepoStatus, (), (status))
}  // namespace processor_control_signal
using ProcessorControlSignal =
    std::variant<processor_control_signal::ContinuePausedOperation, processor_control_signal::CancelActiveOperation,
                 processor_control_signal::ShutdownRequest, processor_control_signal::EnterPanicState,
                 processor_control_signal::BroadcastAppRepoStatus>;

}  // namespace shared_contracts
