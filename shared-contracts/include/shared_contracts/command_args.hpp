/*
 * Plain records that carry what a caller asks for from JSON to the operation. Each one pairs its
 * fields with a describe macro that lists them by name, which is how generic code can find them.
 * Choices between kinds of content, action or discard are variants, each with a JsonUnion entry
 * that gives its tag key and name. Some records also declare a check_read overload for rules that
 * the field types cannot express. Equality is defaulted and compares every field.
 */
#pragma once
// Argument records of the repository-changing commands and their nested types.
// Read from the command's "args" value with json_reader.hpp (read_json<T>).
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared_contracts/json_forms.hpp"
#include "shared_contracts/object_id.hpp"

namespace shared_contracts {

// The text is held as given, and format_commit_message does the trimming when the commit is
// written.
struct CommitMessage {
    SC_RECORD_NAME(CommitMessage)
    std::string title;
    // Absent and empty are different values for ==, although both produce a message with a title
    // only.
    std::optional<std::string> body;
    friend bool operator==(const CommitMessage&, const CommitMessage&) = default;
};
// The empty parentheses say there are no base classes. A new field must be added to this list as
// well, or code that walks the described members will not see it, while == already compares it.
BOOST_DESCRIBE_STRUCT(CommitMessage, (), (title, body))

enum class ResolutionStrategy { Ours, Theirs, Merged };
// Repeats each enumerator so that its name is available at run time. One missing here would still
// compile but could not be found by name.
BOOST_DESCRIBE_ENUM(ResolutionStrategy, Ours, Theirs, Merged)

enum class PushMode { Default, ForceWithLease };
BOOST_DESCRIBE_ENUM(PushMode, Default, ForceWithLease)

struct StagedLineInfo {
    SC_RECORD_NAME(StagedLineInfo)
    std::uint32_t canonical_line_index = 0;
    // Two separate numbers, as the same line can stand at different places in the old and the new
    // text once lines above it were added or removed.
    std::uint32_t old_line_no = 0;
    std::uint32_t new_line_no = 0;
    friend bool operator==(const StagedLineInfo&, const StagedLineInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(StagedLineInfo, (), (canonical_line_index, old_line_no, new_line_no))

namespace content_source {
// An alternative with no data of its own. Being first in ContentSource, it is also what a
// default-constructed source holds.
SC_UNIT_VARIANT(FromWorkspace)
struct FromPartialStage {
    static constexpr std::string_view kName = "FromPartialStage";
    // Carries line positions only. The file they belong to is named by the FileModificationIntent
    // around it.
    std::vector<StagedLineInfo> staged_lines;
    friend bool operator==(const FromPartialStage&, const FromPartialStage&) = default;
};
BOOST_DESCRIBE_STRUCT(FromPartialStage, (), (staged_lines))
struct ConflictFromIndex {
    static constexpr std::string_view kName = "ConflictFromIndex";
    // The initializer gives a default-constructed value a definite strategy, Ours, where an enum
    // member would otherwise be left unset.
    ResolutionStrategy strategy = ResolutionStrategy::Ours;
    friend bool operator==(const ConflictFromIndex&, const ConflictFromIndex&) = default;
};
BOOST_DESCRIBE_STRUCT(ConflictFromIndex, (), (strategy))
struct ConflictFromConflictData {
    // Same field as ConflictFromIndex but a type of its own, so the variant records which of the
    // two sources was chosen. Code that handles one must not assume the other.
    static constexpr std::string_view kName = "ConflictFromConflictData";
    ResolutionStrategy strategy = ResolutionStrategy::Ours;
    friend bool operator==(const ConflictFromConflictData&, const ConflictFromConflictData&) = default;
};
BOOST_DESCRIBE_STRUCT(ConflictFromConflictData, (), (strategy))
struct FromCommit {
    static constexpr std::string_view kName = "FromCommit";
    // Names the commit alone. The path to take from it is not part of this record.
    ObjectId commit_oid;
    friend bool operator==(const FromCommit&, const FromCommit&) = default;
};
BOOST_DESCRIBE_STRUCT(FromCommit, (), (commit_oid))
}  // namespace content_source
using ContentSource = std::variant<content_source::FromWorkspace, content_source::FromPartialStage,
                                   content_source::ConflictFromIndex, content_source::ConflictFromConflictData,
                                   content_source::FromCommit>;
// A specialization has to stand in the enclosing namespace and before the first use of JsonUnion
// for this type, so it follows the closed content_source namespace directly.
template <> struct JsonUnion<ContentSource> { static constexpr UnionForm form{TagStyle::ByKey, "type", "ContentSource"}; };

namespace modification_action {
// Must come after ContentSource, because a variant member needs its complete type.
struct AddOrUpdate {
    static constexpr std::string_view kName = "AddOrUpdate";
    // The source is a variant inside a variant: a reader first settles the action and then, for
    // this action only, where the content comes from.
    ContentSource source;
    friend bool operator==(const AddOrUpdate&, const AddOrUpdate&) = default;
};
BOOST_DESCRIBE_STRUCT(AddOrUpdate, (), (source))
SC_UNIT_VARIANT(Delete)
}  // namespace modification_action
using ModificationAction = std::variant<modification_action::AddOrUpdate, modification_action::Delete>;
// AddOrUpdate is the first alternative, so a default-constructed action is an update from the
// workspace and never a deletion.
template <> struct JsonUnion<ModificationAction> { static constexpr UnionForm form{TagStyle::ByKey, "type", "ModificationAction"}; };

// One change to one file. The path sits here and not in the action, so Delete needs no data.
struct FileModificationIntent {
    SC_RECORD_NAME(FileModificationIntent)
    std::string path;
    // Optional, so having no earlier path is kept apart from an empty one.
    std::optional<std::string> old_path;
    ModificationAction action;
    friend bool operator==(const FileModificationIntent&, const FileModificationIntent&) = default;
};
BOOST_DESCRIBE_STRUCT(FileModificationIntent, (), (path, old_path, action))

struct PartialFileOperation {
    SC_RECORD_NAME(PartialFileOperation)
    std::string path;
    // The same line records as in FromPartialStage, but paired directly with a path and with no
    // choice of source.
    std::vector<StagedLineInfo> staged_lines;
    friend bool operator==(const PartialFileOperation&, const PartialFileOperation&) = default;
};
BOOST_DESCRIBE_STRUCT(PartialFileOperation, (), (path, staged_lines))

namespace discard_mode {
// First in DiscardMode, so a default-constructed mode means everything. Code that builds one by
// hand has to set Specific explicitly when it wants less.
SC_UNIT_VARIANT(All)
struct Specific {
    static constexpr std::string_view kName = "Specific";
    // An empty list is still Specific and does not compare equal to All, so the two must not be
    // treated as the same request.
    std::vector<std::string> paths;
    friend bool operator==(const Specific&, const Specific&) = default;
};
BOOST_DESCRIBE_STRUCT(Specific, (), (paths))
}  // namespace discard_mode
using DiscardMode = std::variant<discard_mode::All, discard_mode::Specific>;
// Gives the union its tag key and name, in the same form as the two unions above.
template <> struct JsonUnion<DiscardMode> { static constexpr UnionForm form{TagStyle::ByKey, "type", "DiscardMode"}; };

// ---- the sixteen argument records ----------------------------------------

struct ReorderCommitsArgs {
    SC_RECORD_NAME(ReorderCommitsArgs)
    std::vector<ObjectId> commit_ids_to_move;
    // Kept apart from the commits to move, as it is the point that placement refers to. With
    // "before" or "after" it fixes one position.
    ObjectId target_commit_id;
    std::string placement;  // "before" or "after"; checked by the operation
    // BranchRef, not plain text, so it has a different type from placement and the two cannot be
    // mixed up unnoticed.
    BranchRef target_branch_ref;
    friend bool operator==(const ReorderCommitsArgs&, const ReorderCommitsArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(ReorderCommitsArgs, (), (commit_ids_to_move, target_commit_id, placement, target_branch_ref))

struct SquashCommitsArgs {
    // Several sources but a single target. Nothing in the record itself keeps the target out of
    // the source list or that list from being empty.
    SC_RECORD_NAME(SquashCommitsArgs)
    std::vector<ObjectId> source_commit_ids;
    ObjectId target_commit_id;
    CommitMessage new_commit_message;
    friend bool operator==(const SquashCommitsArgs&, const SquashCommitsArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(SquashCommitsArgs, (), (source_commit_ids, target_commit_id, new_commit_message))

struct CherryPickArgs {
    SC_RECORD_NAME(CherryPickArgs)
    std::vector<ObjectId> commit_ids;
    // A single branch for the whole list, so one request cannot spread its commits over several
    // branches.
    BranchRef target_branch_ref;
    friend bool operator==(const CherryPickArgs&, const CherryPickArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(CherryPickArgs, (), (commit_ids, target_branch_ref))

// Built by the command from its single argument, never read from "args".
struct SwitchWorkspaceBranchArgs {
    SC_RECORD_NAME(SwitchWorkspaceBranchArgs)
    BranchRef branch_ref;
    friend bool operator==(const SwitchWorkspaceBranchArgs&, const SwitchWorkspaceBranchArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(SwitchWorkspaceBranchArgs, (), (branch_ref))

struct StageAndCommitArgs {
    SC_RECORD_NAME(StageAndCommitArgs)
    CommitMessage commit_message;
    // Each entry has its own action, so one commit can mix updates, partial stages and deletions.
    std::vector<FileModificationIntent> file_modifications;
    friend bool operator==(const StageAndCommitArgs&, const StageAndCommitArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(StageAndCommitArgs, (), (commit_message, file_modifications))

struct SplitOrRewordCommitArgs {
    SC_RECORD_NAME(SplitOrRewordCommitArgs)
    ObjectId commit_id;
    // Both messages are plain members, not optional ones, so a record always holds two even if one
    // of them has an empty title.
    CommitMessage first_commit_message;
    CommitMessage second_commit_message;
    std::vector<PartialFileOperation> partial_file_operations;
    // Absent is a valid state, unlike in ReorderCommitsArgs, where the branch is required.
    std::optional<BranchRef> target_branch_ref;
    friend bool operator==(const SplitOrRewordCommitArgs&, const SplitOrRewordCommitArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(SplitOrRewordCommitArgs, (),
                      (commit_id, first_commit_message, second_commit_message, partial_file_operations,
                       target_branch_ref))

struct UndoCommitArgs {
    SC_RECORD_NAME(UndoCommitArgs)
    ObjectId commit_id;
    friend bool operator==(const UndoCommitArgs&, const UndoCommitArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(UndoCommitArgs, (), (commit_id))

struct FetchArgs {
    SC_RECORD_NAME(FetchArgs)
    std::string remote_name;
    friend bool operator==(const FetchArgs&, const FetchArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(FetchArgs, (), (remote_name))
// The remote's name as git accepts it; the reader refuses the record otherwise.
std::optional<std::string> check_read(const FetchArgs& args);

// The defaults describe the mildest push: no force and no change of upstream. Either has to be
// asked for.
struct PushArgs {
    SC_RECORD_NAME(PushArgs)
    PushMode mode = PushMode::Default;
    std::string remote_name;
    bool set_upstream = false;
    friend bool operator==(const PushArgs&, const PushArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(PushArgs, (), (mode, remote_name, set_upstream))
std::optional<std::string> check_read(const PushArgs& args);

// Both fields are BranchRef, so swapping them compiles. The branch that changes comes first here,
// while MergeBranchArgs starts with its source, so set the fields by name.
struct FastForwardBranchArgs {
    SC_RECORD_NAME(FastForwardBranchArgs)
    BranchRef branch_to_update;
    BranchRef target_ref;
    friend bool operator==(const FastForwardBranchArgs&, const FastForwardBranchArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(FastForwardBranchArgs, (), (branch_to_update, target_ref))

struct ResetBranchToRefArgs {
    SC_RECORD_NAME(ResetBranchToRefArgs)
    BranchRef branch_to_reset;
    // With a type other than BranchRef this field is not limited to branches, so it has a
    // check_read of its own below.
    std::string target_ref;  // plain text, not a BranchRef
    friend bool operator==(const ResetBranchToRefArgs&, const ResetBranchToRefArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(ResetBranchToRefArgs, (), (branch_to_reset, target_ref))
// The target is any revision text, but never one a NUL would cut short.
std::optional<std::string> check_read(const ResetBranchToRefArgs& args);

// Two fields of one type again. The describe list repeats the declaration order, source and then
// target.
struct MergeBranchArgs {
    SC_RECORD_NAME(MergeBranchArgs)
    BranchRef source_branch_ref;
    BranchRef target_branch_ref;
    friend bool operator==(const MergeBranchArgs&, const MergeBranchArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(MergeBranchArgs, (), (source_branch_ref, target_branch_ref))

struct RebaseBranchArgs {
    SC_RECORD_NAME(RebaseBranchArgs)
    BranchRef base_branch_ref;
    // The branch to be rebased comes second, after its base, the reverse of the order in
    // FastForwardBranchArgs.
    BranchRef branch_to_rebase_ref;
    friend bool operator==(const RebaseBranchArgs&, const RebaseBranchArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(RebaseBranchArgs, (), (base_branch_ref, branch_to_rebase_ref))

struct DiscardWorkingDirectoryChangesArgs {
    SC_RECORD_NAME(DiscardWorkingDirectoryChangesArgs)
    DiscardMode mode;
    // A default-constructed record holds All, because the mode starts at its first alternative.
    friend bool operator==(const DiscardWorkingDirectoryChangesArgs&, const DiscardWorkingDirectoryChangesArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(DiscardWorkingDirectoryChangesArgs, (), (mode))

struct CreateBranchArgs {
    SC_RECORD_NAME(CreateBranchArgs)
    std::string new_branch_name;  // without "refs/heads/"
    // Absent means that the caller named no starting point, which is different from a given
    // reference.
    std::optional<BranchRef> source_ref;
    // False unless set, so creating a branch does not by itself ask for a switch to it.
    bool switch_after_creation = false;
    friend bool operator==(const CreateBranchArgs&, const CreateBranchArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(CreateBranchArgs, (), (new_branch_name, source_ref, switch_after_creation))

struct DeleteBranchArgs {
    SC_RECORD_NAME(DeleteBranchArgs)
    BranchRef branch_ref_to_delete;
    // Compares the reference only, as the record carries no option such as forcing the deletion.
    friend bool operator==(const DeleteBranchArgs&, const DeleteBranchArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(DeleteBranchArgs, (), (branch_ref_to_delete))

}  // namespace shared_contracts
