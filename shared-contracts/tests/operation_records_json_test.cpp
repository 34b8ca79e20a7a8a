// JSON forms of the operation control and status records.
#include <gtest/gtest.h>

#include "shared_contracts/debug_format.hpp"
#include "shared_contracts/json_writer.hpp"
#include "shared_contracts/operation_records.hpp"

using namespace shared_contracts;

namespace {
// Seven digits are enough to tell the two ids apart, which matters where the debug form prints an
// id shortened.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// Dereferences the parse result without a check, so the argument must be 40 hex digits.
ObjectId id(const std::string& hex) { return *ObjectId::from_hex(hex); }

// Returns the record that kMeta spells out as JSON, so the two have to change together. The key
// has the shape make_op_key gives: the type name, a dash and 21 characters.
OperationMetadata meta() { return {"CherryPick-V1StGXR8_Z5jdHi6B-myT", OperationType::CherryPick, true}; }
const std::string kMeta = R"({"op_key":"CherryPick-V1StGXR8_Z5jdHi6B-myT","context":{"type":"CherryPick"},"is_cancellable":true})";

// The two sides use different alternatives on purpose, so the branch form and the commit form are
// both covered wherever this record is nested. kConflictMeta is its JSON twin.
ConflictMetadata conflict_meta() {
    return {conflict_side::Branch{"main", id(kA)}, conflict_side::Commit{id(kB), "Add b"}, ConflictOperation::CherryPick};
}
const std::string kConflictMeta = R"({"ours":{"type":"Branch","name":"main","head_oid":")" + kA +
                                  R"("},"theirs":{"type":"Commit","oid":")" + kB +
                                  R"(","title":"Add b"},"operation":"CherryPick"})";
}  // namespace

// The variants are tagged in three ways, and a reader of the JSON depends on which one applies.
// ProcessorStatus, the pause reasons and BackendError wrap their content in an object keyed by the
// alternative's name. ProgressStep and BackendEvent put it under payload beside type.
// CompletionReport, AppRepoStatus and the conflict sides place their fields directly beside type.
TEST(OperationRecordsJson, WrittenFormsTable) {
    struct Case {
        std::string name;
        std::string json;
        std::string expected;
    };
    const Case cases[] = {
        {"idle", to_json(ProcessorStatus{processor_status::Idle{}}), R"("Idle")"},
        {"busy without progress", to_json(ProcessorStatus{processor_status::Busy{meta(), std::nullopt}}),
         R"({"Busy":{"metadata":)" + kMeta + R"(,"progress":null}})"},
        {"busy starting",
         to_json(ProcessorStatus{processor_status::Busy{
             meta(), OperationProgress{progress_step::Message{"Starting operation..."}, 0, 1}}}),
         R"({"Busy":{"metadata":)" + kMeta +
             R"(,"progress":{"step":{"type":"Message","payload":{"label":"Starting operation..."}},"current_step":0,"total_steps":1}}})"},
        {"file checkout step", to_json(ProgressStep{progress_step::FileCheckout{"Checking out files", "src/a.txt"}}),
         R"({"type":"FileCheckout","payload":{"label":"Checking out files","file_name":"src/a.txt"}})"},
        {"paused in memory",
         to_json(ProcessorStatus{processor_status::Paused{
             meta(), std::nullopt, pause_reason::InMemConflict{{}, 2, 3, id(kB), id(kA), conflict_meta()}, false}}),
         R"({"Paused":{"metadata":)" + kMeta + R"(,"progress":null,"reason":{"InMemConflict":{"changed_files":[],"current_step":2,"total_steps":3,"commit_being_applied_oid":")" +
             kB + R"(","original_parent_oid":")" + kA + R"(","metadata":)" + kConflictMeta + R"(}},"filesystem_changed":false}})"},
        {"paused on disk",
         to_json(ProcessorStatus{processor_status::Paused{
             meta(), std::nullopt, pause_reason::InternalDiskConflict{1, 1, id(kB), id(kA), conflict_meta()}, true}}),
         R"({"Paused":{"metadata":)" + kMeta + R"(,"progress":null,"reason":{"InternalDiskConflict":{"current_step":1,"total_steps":1,"commit_being_applied_oid":")" +
             kB + R"(","original_parent_oid":")" + kA + R"(","metadata":)" + kConflictMeta + R"(}},"filesystem_changed":true}})"},
        {"locked", to_json(ProcessorStatus{processor_status::Locked{BackendError::panic("boom")}}),
         R"({"Locked":{"reason":{"Panic":{"message":"boom"}}}})"},
        {"locked keeps declared key order",
         to_json(ProcessorStatus{processor_status::Locked{BackendError::ExternalServiceError{"S", "M"}}}),
         R"({"Locked":{"reason":{"ExternalServiceError":{"service":"S","message":"M"}}}})"},
        {"success", to_json(CompletionReport{completion_report::Success{}}), R"({"type":"Success"})"},
        {"cancelled", to_json(CompletionReport{completion_report::Cancelled{}}), R"({"type":"Cancelled"})"},
        {"failure", to_json(CompletionReport{completion_report::Failure{BackendError::git("m")}}),
         R"({"type":"Failure","failure":{"Git":"m"}})"},
        {"failure with service error",
         to_json(CompletionReport{completion_report::Failure{BackendError::ExternalServiceError{"S", "M"}}}),
         R"({"type":"Failure","failure":{"ExternalServiceError":{"service":"S","message":"M"}}})"},
        {"command rejected",
         to_json(BackendEvent{backend_event::CommandRejected{OperationType::CherryPick, "An operation is already in progress."}}),
         R"({"type":"CommandRejected","payload":{"rejected_operation":{"type":"CherryPick"},"reason":"An operation is already in progress."}})"},
        {"app repo none", to_json(AppRepoStatus{app_repo_status::None{}}), R"({"type":"None"})"},
        {"app repo opening", to_json(AppRepoStatus{app_repo_status::InitialOpening{"/r/a"}}),
         R"({"type":"InitialOpening","path":"/r/a"})"},
        {"app repo switching", to_json(AppRepoStatus{app_repo_status::Switching{"/r/b"}}),
         R"({"type":"Switching","path":"/r/b"})"},
        {"app repo ready", to_json(AppRepoStatus{app_repo_status::Ready{}}), R"({"type":"Ready"})"},
        {"operation type", to_json(OperationType::SwitchBranch), R"({"type":"SwitchBranch"})"},
        {"escaped texts", to_json(progress_step::Message{"a\"b\\c\n\x01\x7f/é"}), "{\"label\":\"a\\\"b\\\\c\\n\\u0001\x7f/é\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.json, c.expected) << c.name;
}

// The fraction takes 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 500
// milliseconds give .500, 1500 microseconds give .001500 and 1500 nanoseconds give .000001500.
TEST(OperationRecordsJson, CompletionReportTimestamps) {
    const auto base = utc_from_unix_seconds(1709283907);  // 2024-03-01T09:05:07Z
    // The nanosecond part counts forward even when the seconds are negative: -1 second plus
    // 500,000,000 nanoseconds is half a second before 1970, hence 23:59:59.500. Years outside 0 to
    // 9999 take a sign and at least six digits, so one second after 9999-12-31T23:59:59Z prints
    // +010000. Year 0 exists, which is why the second before it starts belongs to -000001.
    struct Case {
        UtcTime at;
        std::string text;
    } cases[] = {
        {base, "2024-03-01T09:05:07Z"},
        {base + std::chrono::milliseconds(500), "2024-03-01T09:05:07.500Z"},
        {base + std::chrono::microseconds(1500), "2024-03-01T09:05:07.001500Z"},
        {base + std::chrono::nanoseconds(1500), "2024-03-01T09:05:07.000001500Z"},
        {base + std::chrono::nanoseconds(123456789), "2024-03-01T09:05:07.123456789Z"},
        {utc_from_unix_seconds(0), "1970-01-01T00:00:00Z"},
        {utc_from_unix_seconds(-1, 500'000'000), "1969-12-31T23:59:59.500Z"},
        {utc_from_unix_seconds(951782400), "2000-02-29T00:00:00Z"},
        // Past the 64-bit nanosecond range (1677..2262) and past four-digit years.
        {utc_from_unix_seconds(10413792000), "2300-01-01T00:00:00Z"},
        {utc_from_unix_seconds(10413792000) + std::chrono::milliseconds(1500), "2300-01-01T00:00:01.500Z"},
        {utc_from_unix_seconds(-11676096000), "1600-01-01T00:00:00Z"},
        {utc_from_unix_seconds(253402300799), "9999-12-31T23:59:59Z"},
        {utc_from_unix_seconds(253402300800), "+010000-01-01T00:00:00Z"},
        {utc_from_unix_seconds(67767976233316604), "+2147483647-12-29T11:56:44Z"},
        {utc_from_unix_seconds(-62135596800), "0001-01-01T00:00:00Z"},
        {utc_from_unix_seconds(-62167219201), "-000001-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        // All parts but the time stay the same from row to row, so a mismatch points at the
        // timestamp text.
        LastCompletionReport r{"rid", c.at, meta(), completion_report::Success{}};
        EXPECT_EQ(to_json(r), R"({"id":"rid","timestamp":")" + c.text + R"(","metadata":)" + kMeta +
                                  R"(,"report":{"type":"Success"}})");
    }
}

TEST(OperationRecords, OperationTypeOfEveryCommandPosition) {
    // Indexed by the position of the alternative in RepositoryCommand: position 3, for example,
    // must map to CherryPick. Moving a command within the variant means moving its entry here.
    const OperationType expected[18] = {
        OperationType::SwitchBranch, OperationType::ReorderCommits, OperationType::SquashCommits,
        OperationType::CherryPick, OperationType::StageAndCommit, OperationType::SplitOrRewordCommit,
        OperationType::UndoCommit, OperationType::FetchFromRemote, OperationType::PushToRemote,
        OperationType::FastForwardBranch, OperationType::ResetBranchToRef, OperationType::MergeBranch,
        OperationType::RebaseBranch, OperationType::ContinueExternalOperation,
        OperationType::AbortExternalOperation, OperationType::DiscardWorkingDirectoryChanges,
        OperationType::CreateBranch, OperationType::DeleteBranch};
    // A variant index must be known at compile time, so a plain loop cannot build the commands.
    // The lambda's pack expands to the positions 0 to 17 and value-initialises the alternative at
    // each, which requires each command to be constructible without arguments.
    const auto actual = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::vector<OperationType>{operation_type_of(RepositoryCommand{std::in_place_index<I>})...};
    }(std::make_index_sequence<18>{});
    // Catches a command appended at the end: the 18 positions built above would still match and
    // say nothing about the new one.
    ASSERT_EQ(std::variant_size_v<RepositoryCommand>, 18u);
    for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(actual[i], expected[i]) << i;
    EXPECT_EQ(to_json(operation_type_of(repository_command::FastForwardBranch{})), R"({"type":"FastForwardBranch"})");
    // No command in the table maps to this type, so its name is checked directly.
    EXPECT_EQ(operation_type_name(OperationType::CancellingForRepositorySwitch), "CancellingForRepositorySwitch");
    EXPECT_EQ(operation_type_name(OperationType::DeleteBranch), "DeleteBranch");
}

// Two keys made for the same type must differ, because the type prefix alone could not tell one
// run from another. The length check fixes the part after the dash at 21 characters.
TEST(OperationRecords, OpKeysAreFreshAndNamedByType) {
    const auto a = make_op_key(OperationType::CherryPick);
    const auto b = make_op_key(OperationType::CherryPick);
    EXPECT_TRUE(a.starts_with("CherryPick-"));
    EXPECT_EQ(a.size(), std::string("CherryPick-").size() + 21);
    EXPECT_NE(a, b);
}

TEST(OperationRecords, DebugFormsNameVariantsAndFields) {
    // An alternative that wraps one record prints it in parentheses, and the record lists its
    // fields in braces. Ids are cut to seven digits, so this text cannot be turned back into the
    // full command.
    RepositoryCommand cmd = repository_command::CherryPickCommits{CherryPickArgs{{id(kA)}, BranchRef{"refs/heads/t"}}};
    EXPECT_EQ(debug_string(cmd),
              "CherryPickCommits(CherryPickArgs { commit_ids: [aaaaaaa], target_branch_ref: BranchRef(\"refs/heads/t\") })");
    EXPECT_EQ(debug_string(RepositoryCommand{repository_command::AbortExternalOperation{}}), "AbortExternalOperation");
    // An empty key is still printed as a pair of quotes, so it shows up in the text instead of
    // vanishing.
    ProcessorControlSignal s = processor_control_signal::CancelActiveOperation{""};
    EXPECT_EQ(debug_string(s), "CancelActiveOperation { op_key: \"\" }");
    UserAction a = user_action::DiscardWhilePaused{{"x"}};
    EXPECT_EQ(debug_string(a), "DiscardWhilePaused { paths: [\"x\"] }");
    // An absent optional prints as None here, unlike the null of the JSON form.
    CommitMessage m{"t", std::nullopt};
    EXPECT_EQ(debug_string(m), "CommitMessage { title: \"t\", body: None }");
}
