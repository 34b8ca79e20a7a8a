// Every public header compiles on its own and together.
#include "shared_contracts/command_args.hpp"
#include "shared_contracts/debug_format.hpp"
#include "shared_contracts/diff_results.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/float_format.hpp"
#include "shared_contracts/json_forms.hpp"
#include "shared_contracts/json_reader.hpp"
#include "shared_contracts/json_writer.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/operation_records.hpp"
#include "shared_contracts/persisted_records.hpp"
#include "shared_contracts/random_id.hpp"
#include "shared_contracts/read_results.hpp"
#include "shared_contracts/state_payloads.hpp"
#include "shared_contracts/timestamp.hpp"
#include "shared_contracts/utf8.hpp"

#include <gtest/gtest.h>

using namespace shared_contracts;

// Default-built records are enough here: the writing half asks for some text from each type and
// does not compare it with a fixed form.
TEST(Headers, EveryRecordWritesAndTheArgumentRecordsRead) {
    EXPECT_FALSE(to_json(UnifiedStatePayload{}).empty());
    EXPECT_FALSE(to_json(DiffResponse{}).empty());
    EXPECT_FALSE(to_json(CommitHistoryPage{}).empty());
    EXPECT_FALSE(to_json(CommitDetailsResponse{}).empty());
    EXPECT_FALSE(to_json(BackendEvent{}).empty());
    EXPECT_FALSE(to_pretty_json(SettingsState{}).empty());
    EXPECT_FALSE(to_pretty_json(WorkspaceState{}).empty());
    EXPECT_FALSE(to_pretty_json(AuthorProfiles{}).empty());
    // One empty object serves all the reads below. They need read_json to exist for each type and
    // to return without throwing, not to succeed: an AuthorProfiles, for one, expects a sequence
    // and yields an error. The cast to void drops the result on purpose, whichever way the read
    // went.
    boost::json::value v = boost::json::object{};
    (void)read_json<ReorderCommitsArgs>(v);
    (void)read_json<SquashCommitsArgs>(v);
    (void)read_json<CherryPickArgs>(v);
    (void)read_json<StageAndCommitArgs>(v);
    (void)read_json<SplitOrRewordCommitArgs>(v);
    (void)read_json<UndoCommitArgs>(v);
    (void)read_json<FetchArgs>(v);
    (void)read_json<PushArgs>(v);
    (void)read_json<FastForwardBranchArgs>(v);
    (void)read_json<ResetBranchToRefArgs>(v);
    (void)read_json<MergeBranchArgs>(v);
    (void)read_json<RebaseBranchArgs>(v);
    (void)read_json<DiscardWorkingDirectoryChangesArgs>(v);
    (void)read_json<CreateBranchArgs>(v);
    (void)read_json<DeleteBranchArgs>(v);
    (void)read_json<UserAction>(v);
    (void)read_json<SettingsState>(v);
    (void)read_json<WorkspaceState>(v);
    (void)read_json<AuthorProfiles>(v);
    // RepositoryCommand is a std::variant, so this initialisation selects the CherryPickCommits
    // alternative, with default arguments inside.
    RepositoryCommand c = repository_command::CherryPickCommits{};
    EXPECT_FALSE(debug_string(c).empty());
    ProcessorControlSignal s = processor_control_signal::ShutdownRequest{};
    // A signal without fields prints as its bare name, with no braces or parentheses after it. A
    // signal with fields, such as CancelActiveOperation, prints them in braces, so the exact text
    // is compared here.
    EXPECT_EQ(debug_string(s), "ShutdownRequest");
}
