/*
 * Pins the table that ties each operation type to its command name, operation name and flags, and
 * then the behaviour built on it. The first two tests compare the table with literals written out
 * here, while the metadata and unbound-slot tests take its rows as given and check what is derived
 * from them. Only the unbound-slot test spawns operations, through a fresh Harness for each
 * command it runs; the others call plain lookup and formatting functions. The last test stands
 * apart and fixes the debug text of user actions and object ids.
 */
#include <gtest/gtest.h>

#include <boost/mp11.hpp>

#include "git_logic/operations/bindings.hpp"
#include "runner_test_support.hpp"
#include "shared_contracts/debug_format.hpp"

using namespace runner_test;
using sc::OperationType;

// The table of the eighteen bindings, in OperationType order.
TEST(Bindings, TableOfTheEighteenCommands) {
    struct Row {
        OperationType type;
        const char* command;
        const char* operation;
        bool cancellable;
        // Compared with whether the binding's state_form is StateForm::SharedPlan; the table
        // itself holds the form, not a bool.
        bool plan_only;
    };
    // Rows are matched by index, so a new operation needs its row at the same position here as in
    // kOperationBindings.
    const std::vector<Row> expected{
        {OperationType::SwitchBranch, "switch_workspace_branch", "SwitchBranchOperation", true, true},
        {OperationType::ReorderCommits, "reorder_commits", "ReorderCommitsOperation", true, false},
        {OperationType::SquashCommits, "squash_commits", "SquashCommitsOperation", true, false},
        {OperationType::CherryPick, "cherry_pick_commits", "CherryPickCommitsOperation", true, false},
        {OperationType::StageAndCommit, "stage_and_commit", "StageAndCommitOperation", true, false},
        {OperationType::SplitOrRewordCommit, "split_or_reword_commit", "SplitOrRewordCommitOperation", true, false},
        {OperationType::UndoCommit, "undo_commit", "UndoCommitOperation", false, false},
        {OperationType::FetchFromRemote, "fetch_from_remote", "FetchOperation", true, false},
        {OperationType::PushToRemote, "push_to_remote", "PushOperation", true, true},
        {OperationType::FastForwardBranch, "fast_forward_branch", "FastForwardBranchOperation", true, true},
        {OperationType::ResetBranchToRef, "reset_branch_to_ref", "ResetBranchToRefOperation", false, false},
        {OperationType::MergeBranch, "merge_branch", "MergeBranchOperation", true, false},
        {OperationType::RebaseBranch, "rebase_branch", "RebaseBranchOperation", true, false},
        {OperationType::ContinueExternalOperation, "continue_external_operation", "ContinueExternalOperation", true,
         false},
        {OperationType::AbortExternalOperation, "abort_external_operation", "AbortExternalOperation", true, false},
        {OperationType::DiscardWorkingDirectoryChanges, "discard_working_directory_changes",
         "DiscardWorkingDirectoryChangesOperation", true, false},
        {OperationType::CreateBranch, "create_branch", "CreateBranchOperation", true, true},
        {OperationType::DeleteBranch, "delete_branch", "DeleteBranchOperation", false, true},
    };
    // Must be fatal: the loop indexes both tables up to expected.size(), and a shorter binding
    // table would be read past its end.
    ASSERT_EQ(kOperationBindings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Taken by reference because its address is compared below; a copy would never equal the
        // pointer that find_binding returns.
        const auto& b = kOperationBindings[i];
        SCOPED_TRACE(expected[i].command);
        EXPECT_EQ(b.type, expected[i].type);
        EXPECT_EQ(b.command, expected[i].command);
        EXPECT_EQ(b.operation, expected[i].operation);
        EXPECT_EQ(b.is_cancellable, expected[i].cancellable);
        EXPECT_EQ(b.state_form == StateForm::SharedPlan, expected[i].plan_only);
        // Compares addresses, so the lookup has to return this very row. Two rows sharing a type
        // would fail here, since one lookup cannot yield both.
        EXPECT_EQ(find_binding(b.type), &b);
        // Only the placeholders always fail, and only they have a fixed error.
        EXPECT_EQ(b.placeholder_error.has_value(), b.outcomes == kEndsWithError);
    }
    // This type has no row, so a lookup can return null and callers passing an arbitrary type must
    // check for it.
    EXPECT_EQ(find_binding(OperationType::CancellingForRepositorySwitch), nullptr);
    // Only the two replays pause.
    for (const auto& b : kOperationBindings) {
        const bool replay = b.type == OperationType::ReorderCommits || b.type == OperationType::CherryPick;
        // outcomes is a bit mask and either pause bit is enough. The equality works both ways: a
        // replay with neither bit fails, and so does another operation, such as MergeBranch, with
        // one of them.
        EXPECT_EQ((b.outcomes & (kEndsPaused | kEndsPausedWithConflictData)) != 0, replay) << b.command;
    }
}

// A placeholder counts as bound although its run has a fixed error, so the unbound-slot test below
// skips these types.
TEST(Bindings, PlaceholderSlotsAreBoundWithTheirTexts) {
    struct Case {
        OperationType type;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{OperationType::SquashCommits, "Commit squashing is not yet implemented"},
                                           {OperationType::ResetBranchToRef, "Branch reset is not yet implemented"},
                                           {OperationType::MergeBranch, "Branch merging is not yet implemented"},
                                           {OperationType::RebaseBranch, "Branch rebasing is not yet implemented"},
                                           {OperationType::ContinueExternalOperation,
                                            "Continue operation is not yet implemented"}}) {
        EXPECT_TRUE(is_bound(c.type));
        // An empty optional compares unequal to a text, so a row that lost its error fails here as
        // a mismatch.
        EXPECT_EQ(find_binding(c.type)->placeholder_error, c.text);
    }
    EXPECT_FALSE(is_bound(OperationType::CancellingForRepositorySwitch));
}

// An op_key is the type's name, a hyphen and 21 URL-safe characters; the metadata carries
// the table's is_cancellable.
TEST(Bindings, MetadataOfANewRun) {
    for (const auto& b : kOperationBindings) {
        const auto md = make_operation_metadata(b.type);
        const std::string prefix = std::string(sc::operation_type_name(b.type)) + "-";
        // rfind with position 0 can match only at the start, which makes it a prefix test. For
        // SwitchBranch the prefix is 13 characters long, so the whole key must have 34.
        ASSERT_EQ(md.op_key.rfind(prefix, 0), 0u) << md.op_key;
        EXPECT_EQ(md.op_key.size(), prefix.size() + 21);
        EXPECT_EQ(md.context, b.type);
        EXPECT_EQ(md.is_cancellable, b.is_cancellable);
        // A second call for the same type must give another key, so the part after the hyphen
        // cannot depend on the type alone.
        EXPECT_NE(make_operation_metadata(b.type).op_key, md.op_key);
    }
    // The loop takes its prefix from operation_type_name and would accept a wrong name there;
    // these two literals would not. The key uses the type's name, FetchFromRemote, not the table's
    // operation name, FetchOperation.
    EXPECT_EQ(make_operation_metadata(OperationType::SwitchBranch).op_key.rfind("SwitchBranch-", 0), 0u);
    EXPECT_EQ(make_operation_metadata(OperationType::FetchFromRemote).op_key.rfind("FetchFromRemote-", 0), 0u);
}

// Every slot without an operation yet ends its run at once with a clear error naming its
// command, whichever slots are bound by now.
TEST(Bindings, UnboundSlotsEndWithAClearError) {
    // Turns the alternatives of RepositoryCommand into a type list and calls the lambda with a
    // value-initialized object of each. A new alternative is therefore covered without an edit
    // here, but it must be default constructible.
    boost::mp11::mp_for_each<boost::mp11::mp_rename<sc::RepositoryCommand, boost::mp11::mp_list>>([](auto command) {
        using Command = decltype(command);
        const OperationType type = git_logic::operations::CommandOperationType<Command>::value;
        // Leaves the lambda for this command only; the iteration goes on with the next one.
        if (is_bound(type)) return;
        SCOPED_TRACE(find_binding(type)->command);
        Harness h;
        auto task = spawn_operation(sc::RepositoryCommand(std::move(command)), h.setup());
        // The expected text starts with the table's command name, not the type's: an unbound
        // CreateBranch would give "create_branch is not available yet".
        EXPECT_EQ(task.join().value(),
                  Result<RunOutcome>(std::unexpected(
                      sc::BackendError::generic(std::string(find_binding(type)->command) + " is not available yet"))));
    });
}

TEST(DebugText, UserActionsShowTheirVariantAndFields) {
    sc::FileModificationIntent intent{"src/a.c", std::nullopt, sc::modification_action::Delete{}};
    struct Case {
        sc::UserAction action;
        std::string text;
    };
    // In the raw strings a backslash is a literal character, so these cases require quotes and
    // newlines inside values to come out escaped, keeping the text on one line. Absent optionals
    // print as None and present ones as Some(...).
    std::vector<Case> cases{
        {sc::user_action::Abort{}, "Abort"},
        {sc::user_action::CheckoutConflictToDisk{}, "CheckoutConflictToDisk"},
        {sc::user_action::DiscardWhilePaused{{"a \"q\".txt", "b"}},
         R"(DiscardWhilePaused { paths: ["a \"q\".txt", "b"] })"},
        {sc::user_action::ContinueAfterInMemResolution{{intent}, {"Fix", "body\nmore"}},
         R"(ContinueAfterInMemResolution { file_modifications: [FileModificationIntent { path: "src/a.c", old_path: None, action: Delete }], commit_message: CommitMessage { title: "Fix", body: Some("body\nmore") } })"},
        {sc::user_action::ContinueAfterInternalDiskResolution{{}, {"t", std::nullopt}},
         R"(ContinueAfterInternalDiskResolution { file_modifications: [], commit_message: CommitMessage { title: "t", body: None } })"},
    };
    for (const auto& c : cases) EXPECT_EQ(sc::debug_string(c.action), c.text);
    // Only the first seven hex digits are shown: the bytes begin abcdef12, and the cut falls in
    // the middle of the fourth byte.
    EXPECT_EQ(sc::debug_string(sc::ObjectId(sc::ObjectId::Bytes{0xab, 0xcd, 0xef, 0x12})), "abcdef1");
}
