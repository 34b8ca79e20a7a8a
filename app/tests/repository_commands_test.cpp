// The repository commands through the dispatcher, against a real application state over a
// temporary application folder and repositories built with git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/commands/repository_commands.hpp"
#include "app/host/diff_scheme.hpp"
#include "app/state_management/global_state.hpp"
#include "app/state_management/repository_context.hpp"
#include "shared_contracts/digest.hpp"
#include "shared_contracts/json_writer.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/temp_repo.hpp"

#include "command_backend.hpp"

namespace sc = shared_contracts;
namespace sm = app::state_management;
namespace cmd = app::commands;
using namespace std::chrono_literals;

namespace {

// Hands the base its own label, as the other test files do with theirs. The tests that send
// commands each build a fresh one, so an open repository, a locked processor or a planted conflict
// never carries over from one test to the next.
struct Backend : app_test::CommandBackend {
    Backend() : CommandBackend("commands") {}
};

// Forty digits, so it passes the length check of an object id while naming no commit in the test
// repositories. It serves wherever a case needs a well-formed id and the answer must come from a
// later step.
const std::string kZeros(40, '0');
// One character short of an object id, to pin the count in the message "expected 40 characters,
// got 39".
const std::string kId39(39, 'a');

// Goes through the JSON serializer so quotes inside a message are escaped just as in the reply:
// the text `string ""` is compared as `string \"\"`.
std::string quoted(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }
// In the table below, an argument that cannot be decoded is answered with a bare JSON string. A
// refusal by the command itself comes as an object with the key `Generic`, which `err_generic`
// builds. A case that picks the wrong helper fails even if the wording matches.
std::string err_text(std::string_view text) { return "ERR " + quoted(text); }
std::string err_generic(std::string_view text) { return "ERR {\"Generic\":" + quoted(text) + "}"; }

// One call and its whole reply. `args` is JSON text, and `expected` is compared in full, with the
// "ERR " prefix where there is one; an unknown command's reply has no such prefix.
struct Case {
    const char* name;
    std::string args;
    std::string expected;
};

}  // namespace

// With no repository open, a command that gets through its argument checks ends in one of two
// "nothing open" replies. Any other reply therefore shows a check that runs earlier, and the table
// fixes that order.
TEST(RepositoryCommands, ArgumentsAndNoOpenRepository) {
    Backend backend;
    // Two wordings for the same state: the operation commands answer with this one, the reading
    // commands with `RepositoryNotOpen`. They must not be merged, since the table compares full
    // text.
    const std::string no_repo = err_generic("No repository is currently open");
    const std::string not_open = err_generic("RepositoryNotOpen");
    // Neighbouring cases differ in one detail to show which check wins. An empty `opKey` is
    // refused before the repository is looked up, while "op-1" gets as far as that lookup. With
    // start "p" and end "q" the start is reported; with a valid start, the end. An argument struct
    // may come as an object, where the unknown key `extra` is ignored, or as an array in field
    // order, where `[[]]` is one element short of two.
    const std::vector<Case> cases = {
        {"get_commit_history_Page", "{}", "Command get_commit_history_Page not found"},
        {" cancel_operation", "{}", "Command  cancel_operation not found"},
        {"cancel_operation", "{}",
         err_text("invalid args `opKey` for command `cancel_operation`: command cancel_operation missing required key opKey")},
        {"cancel_operation", R"({"opKey":5})",
         err_text("invalid args `opKey` for command `cancel_operation`: invalid type: integer `5`, expected a string")},
        {"cancel_operation", R"({"opKey":"op-1"})", no_repo},
        {"cancel_operation", R"({"opKey":""})", err_generic("No operation key given: nothing was cancelled")},
        {"continue_operation", R"({"opKey":"op-1","action":{"type":"Abort"}})", no_repo},
        {"continue_operation", R"({"opKey":"op-1"})",
         err_text("invalid args `action` for command `continue_operation`: command continue_operation missing required key action")},
        {"switch_workspace_branch", R"({"args":{"branch_ref":"refs/heads/main"}})",
         err_text("invalid args `branchRef` for command `switch_workspace_branch`: command switch_workspace_branch missing required key branchRef")},
        {"switch_workspace_branch", R"({"branchRef":null})",
         err_text("invalid args `branchRef` for command `switch_workspace_branch`: invalid type: null, expected a string")},
        {"switch_workspace_branch", R"({"branchRef":""})",
         err_text("invalid args `branchRef` for command `switch_workspace_branch`: invalid value: string \"\", expected a "
                  "reference name git accepts (it is empty)")},
        {"switch_workspace_branch", R"({"branchRef":"refs/heads/main"})", no_repo},
        {"cherry_pick_commits", R"({"args":{"commit_ids":[],"target_branch_ref":"refs/heads/main","extra":1}})", no_repo},
        {"cherry_pick_commits", R"({"args":[[],"refs/heads/main"]})", no_repo},
        {"cherry_pick_commits", R"({"args":[[]]})",
         err_text("invalid args `args` for command `cherry_pick_commits`: invalid length 1, expected struct CherryPickArgs with 2 elements")},
        {"cherry_pick_commits", R"({"args":"x"})",
         err_text("invalid args `args` for command `cherry_pick_commits`: invalid type: string \"x\", expected struct CherryPickArgs")},
        {"undo_commit", R"({"args":[]})",
         err_text("invalid args `args` for command `undo_commit`: invalid length 0, expected struct UndoCommitArgs with 1 element")},
        {"undo_commit", R"({"args":{"commit_id":")" + kId39 + R"("}})",
         err_text("invalid args `args` for command `undo_commit`: Invalid OID length: expected 40 characters, got 39")},
        {"create_branch", R"({"args":{"new_branch_name":"b","switch_after_creation":false}})", no_repo},
        {"continue_external_operation", "{}", no_repo},
        {"abort_external_operation", R"({"args":[1,2]})", no_repo},
        {"get_commit_history_page", R"({"startCommitOid":"abc","pageSize":1})",
         err_generic("Invalid start commit OID: Invalid OID length: expected 40 characters, got 3")},
        {"get_commit_history_page", R"({"startCommitOid":")" + kZeros + R"(","pageSize":1,"pageToken":"zz"})",
         err_generic("Invalid page token OID: Invalid OID length: expected 40 characters, got 2")},
        {"get_commit_history_page", R"({"startCommitOid":")" + kZeros + R"(","pageSize":1})", not_open},
        {"get_commit_history_page", R"({"startCommitOid":")" + kZeros + R"(","pageSize":1,"pageToken":null})", not_open},
        {"get_commit_history_page", R"({"startCommitOid":")" + kZeros + R"("})",
         err_text("invalid args `pageSize` for command `get_commit_history_page`: command get_commit_history_page missing required key pageSize")},
        {"get_commit_details", R"({"ids":[")" + kZeros + R"(","x","y"]})",
         err_generic("Invalid OID: Invalid OID length: expected 40 characters, got 1")},
        {"get_commit_details", R"({"ids":[]})", not_open},
        {"get_file_list_for_range", R"({"startOid":null,"endOid":")" + kZeros + R"(","detectRenames":true})", not_open},
        {"get_file_list_for_range", R"({"endOid":")" + kZeros + R"(","detectRenames":"yes"})",
         err_text("invalid args `detectRenames` for command `get_file_list_for_range`: invalid type: string \"yes\", expected a boolean")},
        {"get_historical_diff", R"({"startOid":")" + kZeros + R"(","endOid":"q","filePath":"a"})",
         err_generic("Invalid end OID: Invalid OID length: expected 40 characters, got 1")},
        {"get_historical_diff", R"({"startOid":"p","endOid":"q","filePath":"a"})",
         err_generic("Invalid start OID: Invalid OID length: expected 40 characters, got 1")},
        {"get_workspace_diff", R"({"headOid":"unborn","filePath":"a.txt"})", not_open},
        {"get_in_memory_conflict_diff", R"({"opKey":"k","filePath":"a.txt"})", not_open},
    };
    // The checks do not stop the loop, so one changed message does not hide the others; the name
    // and arguments printed on failure tell which row it was.
    for (const auto& c : cases) {
        EXPECT_EQ(backend.call(c.name, c.args), c.expected) << c.name << " " << c.args;
    }
}

// Every path the page sends is refused before any file is read, with or without a repository.
TEST(RepositoryCommands, PagePathsAreCheckedFirst) {
    // No repository is opened here, so a path check that ran after the repository lookup would
    // show up as `RepositoryNotOpen` instead of "Invalid path".
    Backend backend;
    // One path per kind of refusal: absolute, climbing at once, climbing only in total
    // (`a/../../b` goes down one level and up two), the git folder itself, and the git folder
    // deeper down in another letter case.
    for (const char* path : {"/etc/passwd", "../outside", "a/../../b", ".git/config", "sub/.GIT/HEAD"}) {
        const auto json = boost::json::serialize(boost::json::string(path));
        // The path is sent in each place the page can put one. The third call has a valid
        // `filePath`, so only `oldFilePath` can cause its refusal, and the all-zero end id is well
        // formed so the id check cannot answer first.
        for (const auto& reply : {backend.call("get_workspace_diff", R"({"headOid":"h","filePath":)" + json + "}"),
                                  backend.call("get_historical_diff", R"({"endOid":")" + kZeros + R"(","filePath":)" + json + "}"),
                                  backend.call("get_historical_diff", R"({"endOid":")" + kZeros +
                                                                          R"(","filePath":"a.txt","oldFilePath":)" + json + "}"),
                                  backend.call("get_in_memory_conflict_diff", R"({"opKey":"k","filePath":)" + json + "}")}) {
            // Only the start is compared; the rest of the message may differ from path to path.
            EXPECT_THAT(reply, testing::StartsWith("ERR {\"Generic\":\"Invalid path ")) << path;
        }
    }
}

namespace {

using test_support::eventually;

}  // namespace

// Three commits in a line, c1 to c3, with `a.txt` changed in the first and the last. The expected
// pages, file list and line counts below follow from this history, so a change to it changes them
// too.
TEST(RepositoryCommands, ReadsOnAnOpenRepository) {
    test_support::TempRepo repo;
    const std::string c1 = repo.commit_file("a.txt", "one\n", "first");
    const std::string c2 = repo.commit_file("b.txt", "two\n", "second");
    const std::string c3 = repo.commit_file("a.txt", "one\nmore\n", "third");
    Backend backend;
    ASSERT_TRUE(backend.state->repository_manager->switch_to(repo.path().string()).has_value());

    // `extra` is pasted right after the page size, so it must be empty or begin with a comma to
    // leave valid JSON.
    auto page = [&](std::string extra) {
        return backend.call("get_commit_history_page", R"({"startCommitOid":")" + c3 + R"(","pageSize":2)" + extra + "}");
    };
    // Absent and null tokens give the same first page; the token continues after its commit.
    const auto first = page("");
    EXPECT_EQ(first, page(R"(,"pageToken":null)"));
    auto first_json = boost::json::parse(first).as_object();
    EXPECT_EQ(boost::json::serialize(first_json["commit_ids"]), "[\"" + c3 + "\",\"" + c2 + "\"]");
    // The token is the last commit of the page just given, not the first of the next: a page of
    // two from c3 holds c3 and c2 and returns c2, and the next page begins at c1.
    EXPECT_EQ(first_json["next_page_token"], boost::json::value(c2));
    auto second = boost::json::parse(page(R"(,"pageToken":")" + c2 + "\"")).as_object();
    EXPECT_EQ(boost::json::serialize(second["commit_ids"]), "[\"" + c1 + "\"]");
    // The second page has room for two commits but only c1 is left, so there is nothing to
    // continue from.
    EXPECT_TRUE(second["next_page_token"].is_null());
    // A page size of 0: an empty page with a null token.
    EXPECT_EQ(backend.call("get_commit_history_page", R"({"startCommitOid":")" + c3 + R"(","pageSize":0})"),
              R"({"commit_ids":[],"hydrated_commits":[],"next_page_token":null,"avatar_map":{}})");

    // Details: request order, unknown ids left out, duplicates repeated.
    EXPECT_EQ(backend.call("get_commit_details", R"({"ids":[]})"), R"({"commits":[],"avatar_map":{}})");
    // Four ids go in and three commits come out: the all-zero id is skipped without failing the
    // request, and c2 appears both times it was asked for.
    auto details = boost::json::parse(backend.call(
        "get_commit_details", R"({"ids":[")" + c2 + R"(",")" + kZeros + R"(",")" + c1 + R"(",")" + c2 + R"("]})"));
    std::vector<std::string> ids;
    for (const auto& c : details.at("commits").as_array()) ids.emplace_back(c.at("id").as_string());
    EXPECT_THAT(ids, testing::ElementsAre(c2, c1, c2));

    // The file list of a range without a start: every file of the end commit, as git lists it.
    auto files = boost::json::parse(backend.call(
        "get_file_list_for_range", R"({"startOid":null,"endOid":")" + c3 + R"(","detectRenames":false})"));
    std::string listed;
    for (const auto& f : files.as_array()) listed += std::string(f.at("path").as_string()) + "\n";
    // Compared as one string, so the order counts as well as the names. The line break is added
    // because `listed` ends each path with one and the helper's output lacks the last.
    EXPECT_EQ(listed, repo.git({"ls-tree", "-r", "--name-only", c3}) + "\n");

    // Diffs: the working tree (whatever headOid holds) and two commits.
    repo.write_file("a.txt", "one\nmore\nand more\n");
    const auto workspace = backend.call("get_workspace_diff", R"({"headOid":"unborn","filePath":"a.txt"})");
    auto ws = boost::json::parse(workspace).as_object();
    EXPECT_EQ(ws["type"], "Text");
    EXPECT_TRUE(ws["resource_url"].is_null());
    // The working file has one line, "and more", beyond what c3 holds.
    EXPECT_EQ(ws["metadata"].at("total_additions"), 1);
    EXPECT_EQ(workspace, backend.call("get_workspace_diff", R"({"headOid":")" + c3 + R"(","filePath":"a.txt"})"));
    auto historical = boost::json::parse(backend.call(
        "get_historical_diff", R"({"startOid":")" + c2 + R"(","endOid":")" + c3 + R"(","filePath":"a.txt"})"));
    // Between c2 and c3 `a.txt` goes from "one" to "one" and "more": one line added, none removed.
    EXPECT_EQ(historical.at("metadata").at("total_additions"), 1);
    EXPECT_EQ(historical.at("metadata").at("total_deletions"), 0);
    // A renamed file's old side is read at its old path: an exact rename changes no line.
    repo.git({"checkout", "--", "a.txt"});
    // The checkout just before matters: it drops the uncommitted line "and more". Left in place,
    // that line would be committed with the rename and counted as an addition below.
    repo.git({"mv", "a.txt", "renamed.txt"});
    const std::string c4 = repo.commit_all("rename");
    auto renamed = boost::json::parse(backend.call("get_historical_diff", R"({"startOid":")" + c3 + R"(","endOid":")" + c4 +
                                                                              R"(","filePath":"renamed.txt","oldFilePath":"a.txt"})"));
    // Without the old path, `renamed.txt` would have no counterpart in c3 and its two lines would
    // count as added.
    EXPECT_EQ(renamed.at("metadata").at("total_additions"), 0);
    EXPECT_EQ(renamed.at("metadata").at("total_deletions"), 0);

    EXPECT_EQ(backend.call("get_in_memory_conflict_diff", R"({"opKey":"k","filePath":"a.txt"})"),
              err_generic("No in-memory conflict is currently active"));
    // The id is well formed but names no commit here, so the failure comes from reading the
    // history. Only the prefix is compared, which leaves the wording free.
    EXPECT_EQ(backend.call("get_commit_history_page", R"({"startCommitOid":")" + kZeros + R"(","pageSize":1})").substr(0, 4),
              "ERR ");
}

// The conflict is put straight into the context's cache, with no operation run, so the lookup by
// key and path is tested alone.
TEST(RepositoryCommands, InMemoryConflictDiffChecksKeyAndPath) {
    test_support::TempRepo repo;
    const std::string c1 = repo.commit_file("a.txt", "one\n", "first");
    const std::string c2 = repo.commit_file("a.txt", "two\n", "second");
    Backend backend;
    ASSERT_TRUE(backend.state->repository_manager->switch_to(repo.path().string()).has_value());
    auto context = backend.state->repository_manager->active_context();
    // Only the path is filled in, which is enough for the lookup; this is why the successful call
    // at the end checks just that no error came back.
    git_logic::sequencer::ConflictFileRecord record;
    record.file.path = "a.txt";
    context->conflict_cache->replace(git_logic::operations::VolatileConflict{
        "op-2", {record}, *sc::ObjectId::from_hex(c2), *sc::ObjectId::from_hex(c1)});
    // Gives up the test's own hold on the context. The manager still has it as the active one, so
    // the calls below find the conflict.
    context.reset();

    // The path is right and the key wrong, so this reply can only come from the key check.
    EXPECT_EQ(backend.call("get_in_memory_conflict_diff", R"({"opKey":"op-1","filePath":"a.txt"})"),
              err_generic("Operation key mismatch: expected 'op-1', found 'op-2'"));
    // Now the key is right and the path differs only in case: paths are matched exactly.
    EXPECT_EQ(backend.call("get_in_memory_conflict_diff", R"({"opKey":"op-2","filePath":"A.txt"})"),
              err_generic("Conflict data for file 'A.txt' not found"));
    EXPECT_THAT(backend.call("get_in_memory_conflict_diff", R"({"opKey":"op-2","filePath":"a.txt"})"),
                testing::Not(testing::StartsWith("ERR")));
}

TEST(RepositoryCommands, WritesReachTheProcessor) {
    test_support::TempRepo repo;
    const std::string c1 = repo.commit_file("a.txt", "one\n", "first");
    Backend backend;
    ASSERT_TRUE(backend.state->repository_manager->switch_to(repo.path().string()).has_value());
    auto context = backend.state->repository_manager->active_context();

    repo.write_file("a.txt", "two\n");
    EXPECT_EQ(backend.call("stage_and_commit", R"({"args":{"commit_message":{"title":"from the page","body":null},
        "file_modifications":[{"path":"a.txt","old_path":null,
                               "action":{"type":"AddOrUpdate","source":{"type":"FromWorkspace"}}}]}})"),
              "null");
    // The "null" above only confirms the hand-over; the commit is made afterwards. Without this
    // wait the git calls below could still see the first commit as HEAD.
    ASSERT_TRUE(eventually([&] { return context->last_completion_report->read().has_value(); }));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "from the page");
    // The parent is the first commit, so exactly one commit was added on top of it.
    EXPECT_EQ(repo.git({"rev-parse", "HEAD~1"}), c1);
    // Nothing runs: the cancel is queued and dropped by the processor.
    EXPECT_EQ(backend.call("cancel_operation", R"({"opKey":"op-9"})"), "null");

    // A failure inside the hand-over answers Panic and locks the processor.
    auto panic = cmd::run_with_panic_capture(*backend.state, [](const app::processor::ControlSender&) -> sc::Result<void> {
        // Thrown inside the callback, it must come back as an error value, with the exception's
        // text as the message, and not escape to the caller.
        throw std::runtime_error("boom");
    });
    ASSERT_FALSE(panic.has_value());
    EXPECT_EQ(sc::to_json(panic.error()), R"({"Panic":{"message":"boom"}})");
    // Polled rather than read once, as the lock need not be in place yet when the call returns.
    ASSERT_TRUE(eventually([&] { return context->processor_status->is_locked(); }));
    auto unknown = cmd::run_with_panic_capture(*backend.state, [](const app::processor::ControlSender&) -> sc::Result<void> {
        // An `int` carries no message text, so the capture has to fall back to a fixed one.
        throw 42;
    });
    EXPECT_EQ(sc::to_json(unknown.error()), R"({"Panic":{"message":"Unknown panic payload"}})");
    // A locked processor refuses later commands, but the hand-over still answers null.
    EXPECT_EQ(backend.call("delete_branch", R"({"args":{"branch_ref_to_delete":"refs/heads/feature"}})"), "null");
}

namespace {

git_logic::diff::TextDiff text_diff_of(std::size_t lines) {
    git_logic::diff::TextDiff diff;
    for (std::size_t i = 0; i < lines; ++i) {
        sc::LineMeta meta;
        const std::string text = fmt::format("line {}", i);
        // Taken before the text is appended; afterwards it would point at the end of this line
        // instead of its start.
        meta.t_off = static_cast<std::uint32_t>(diff.text.size());
        meta.t_len = static_cast<std::uint32_t>(text.size());
        meta.c_idx = static_cast<std::uint32_t>(i);
        meta.new_ln = static_cast<std::uint32_t>(i + 1);
        meta.l_type = sc::LineType::Addition;
        diff.text += text;
        diff.line_metas.push_back(meta);
    }
    diff.change_blocks = {{0, static_cast<std::uint32_t>(lines)}};
    diff.total_text_bytes = static_cast<std::uint32_t>(diff.text.size());
    diff.total_lines = static_cast<std::uint32_t>(lines);
    diff.total_additions = static_cast<std::uint32_t>(lines);
    return diff;
}

// The preview chunk as the page decodes it: count, the first records, their text.
std::string chunk_of(const git_logic::diff::TextDiff& diff, std::size_t count, std::size_t text_end) {
    std::string bytes;
    // The count goes out as four bytes, lowest first: 10,000 is 0x2710 and becomes 10 27 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
    for (std::size_t i = 0; i < count; ++i) diff.line_metas[i].write_to(bytes);
    // `text_end` is a byte offset just past the last byte kept. Cutting only the tail keeps the
    // records' offsets valid, as they count from the start of the text.
    bytes += diff.text.substr(0, text_end);
    return bytes;
}

}  // namespace

TEST(DiffEncoding, InlineUpToTenThousandRecordsThenTheBlobStore) {
    sm::BlobStore store;
    // No records: the four bytes of N = 0.
    auto empty = std::get<sc::diff_response::Text>(cmd::encode_diff_response(git_logic::diff::file_diff::Text{git_logic::diff::TextDiff{}}, store));
    EXPECT_EQ(empty.preview_data, "AAAAAA==");
    EXPECT_FALSE(empty.resource_url);

    // The largest diff still sent whole: all 10,000 records and all the text are in the reply, and
    // no address is given.
    const auto at_limit = text_diff_of(10'000);
    auto inline_reply =
        std::get<sc::diff_response::Text>(cmd::encode_diff_response(git_logic::diff::file_diff::Text{at_limit}, store));
    EXPECT_FALSE(inline_reply.resource_url);
    EXPECT_EQ(inline_reply.preview_data, sc::base64_encode(chunk_of(at_limit, 10'000, at_limit.text.size())));

    // One record more crosses the limit. A conflict diff is used this time, so both text kinds are
    // seen to go through the same split.
    const auto above = text_diff_of(10'001);
    auto large = std::get<sc::diff_response::TextConflict>(
        cmd::encode_diff_response(git_logic::diff::file_diff::TextConflict{above}, store));
    ASSERT_TRUE(large.resource_url);
    ASSERT_THAT(*large.resource_url, testing::StartsWith("diff://localhost/"));
    // The totals describe the whole diff, not the 10,000 records of the preview.
    EXPECT_EQ(large.metadata.total_lines, 10'001u);
    const std::size_t preview_end = above.line_metas[9'999].t_off + above.line_metas[9'999].t_len;
    EXPECT_EQ(large.preview_data, sc::base64_encode(chunk_of(above, 10'000, preview_end)));

    // The scheme serves the full payload; its records and text continue the preview's.
    const std::string id = large.resource_url->substr(std::string_view("diff://localhost/").size());
    // Copies the payload out, so the served body does not depend on the store keeping it.
    auto lookup = [&store](std::string_view blob) -> std::optional<std::string> {
        auto p = store.get(blob);
        return p ? std::optional<std::string>(*p) : std::nullopt;
    };
    // Two slashes come before the id here and one in the later request; both forms must lead to
    // the same blob.
    auto served = app::host::handle_diff_request("localhost", "//" + id, lookup);
    ASSERT_EQ(served.status, 200);
    const std::string& payload = served.body;
    EXPECT_EQ(payload, cmd::encode_full_text_payload(above));
    // The records start after 24 fixed bytes and 8 for each change block; with the single block of
    // this diff that is byte 32.
    const std::size_t header = 24 + 8 * above.change_blocks.size();
    const std::string preview = chunk_of(above, 10'000, preview_end);
    // The two cuts cancel out: it starts 4 bytes before the records and then drops those 4, which
    // leaves 250,000 bytes from offset 32. The preview has only its 4-byte count to skip.
    EXPECT_EQ(payload.substr(header - 4, 4 + 25 * 10'000).substr(4), preview.substr(4, 25 * 10'000));
    // The text follows all 10,001 records, at 32 + 250,025 = byte 250,057, and runs to the end of
    // the payload.
    EXPECT_EQ(payload.substr(header + 25 * 10'001), above.text);
    EXPECT_TRUE(above.text.starts_with(preview.substr(4 + 25 * 10'000)));

    // The store keeps 15 payloads: fifteen more large diffs evict this one.
    for (int i = 0; i < 15; ++i) cmd::encode_diff_response(git_logic::diff::file_diff::Text{above}, store);
    auto evicted = app::host::handle_diff_request("localhost", "/" + id, lookup);
    EXPECT_EQ(evicted.status, 404);
    EXPECT_EQ(evicted.body, "Blob '" + id + "' not found or evicted");
    // A request without an id gets its own message, distinct from that for an id no longer held.
    EXPECT_EQ(app::host::handle_diff_request("localhost", "/", lookup).body, "Missing blob UUID");
}

TEST(DiffEncoding, PreviewEndIsClampedToTheText) {
    sm::BlobStore store;
    auto diff = text_diff_of(10'001);
    // The last record of the preview now claims to end at 88,881 + 1,000,000, far beyond the
    // 88,900 bytes of text.
    diff.line_metas[9'999].t_len = 1'000'000;  // points past the text
    auto reply = std::get<sc::diff_response::Text>(cmd::encode_diff_response(git_logic::diff::file_diff::Text{diff}, store));
    // The cut falls back to the end of the text, so the bytes of the last line come along though
    // its record does not. The bad length itself is still sent as it stands in the record.
    EXPECT_EQ(reply.preview_data, sc::base64_encode(chunk_of(diff, 10'000, diff.text.size())));
    // Non-text diffs are copied across and never touch the store.
    sm::BlobStore untouched(1);
    // The ids are passed on as given, even one as short as "a", and a missing side becomes null.
    EXPECT_EQ(sc::to_json(cmd::encode_diff_response(git_logic::diff::file_diff::LfsPointer{"a", std::nullopt}, untouched)),
              R"({"type":"LfsPointer","before_oid":"a","after_oid":null})");
    EXPECT_EQ(sc::to_json(cmd::encode_diff_response(git_logic::diff::file_diff::BinaryConflict{}, untouched)),
              R"({"type":"BinaryConflict"})");
}

TEST(RepositoryCommands, EndedProcessorRefusesTheHandOver) {
    test_support::TempRepo repo;
    const std::string c1 = repo.commit_file("a.txt", "one\n", "first");
    Backend backend;
    ASSERT_TRUE(backend.state->repository_manager->switch_to(repo.path().string()).has_value());
    // The context is shut down but stays the active one, so commands still find an open repository
    // and fail only when they hand over to the processor.
    backend.state->repository_manager->active_context()->shutdown();

    const auto reply = backend.call("undo_commit", R"({"args":{"commit_id":")" + c1 + R"("}})");
    // Start and end are checked separately because the text between them describes the command
    // that was sent.
    EXPECT_THAT(reply, testing::StartsWith("ERR {\"Generic\":\"Failed to send UndoCommit("));
    EXPECT_THAT(reply, testing::EndsWith(" command: channel closed\"}"));
    // Cancelling uses the same hand-over, so it too reports the closed channel instead of
    // answering null.
    EXPECT_THAT(backend.call("cancel_operation", R"({"opKey":"op-1"})"),
                testing::StartsWith("ERR {\"Generic\":\"Failed to send CancelActiveOperation"));
}
