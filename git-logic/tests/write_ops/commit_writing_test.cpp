// Commit text, unreferenced commits and the cherry-pick conflict descriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_logic/write_ops/cherry_pick_conflict.hpp"
#include "git_logic/write_ops/commit_message.hpp"
#include "git_logic/write_ops/unreferenced_commit.hpp"
#include "write_ops_test_util.hpp"

namespace {

using namespace write_ops_test;
namespace sc = shared_contracts;
namespace wo = git_logic::write_ops;
using test_support::TempRepo;

// The result is the title, then a blank line and the body if anything is left of it after
// trimming, and a single newline at the end. A body of "   " therefore gives "Title\n", the same
// as no body at all.
TEST(FormatCommitMessage, TrimsAndJoins) {
    struct Case {
        std::string title;
        std::optional<std::string> body;
        std::string expected;
    };
    // The rows also fix that whitespace outside ASCII is trimmed, that line breaks inside a title
    // stay, and that a byte which is not valid UTF-8 is kept while the blank after it goes.
    const std::vector<Case> cases = {
        {"  Title  ", "\n\nword\n\n", "Title\n\nword\n"},
        {"Title", "   ", "Title\n"},
        {"Title", std::nullopt, "Title\n"},
        {"Title", "", "Title\n"},
        {"\xe3\x80\x80Wide space\xc2\xa0", "\xe2\x80\x83" "body\xe2\x80\xa8", "Wide space\n\nbody\n"},
        {"Multi\nline title\n", "a\n\nb", "Multi\nline title\n\na\n\nb\n"},
        {"bad\xff ", std::nullopt, "bad\xff\n"},
        // git's clean-up of a message: trailing blanks of each line go, runs of empty lines become one.
        {"Title", "one  \t\n\n\n\ntwo\r\n   \nthree", "Title\n\none\n\ntwo\n\nthree\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wo::format_commit_message({c.title, c.body}), c.expected) << c.title;
}

// Builds one commit with two parents and one with none, then reads them back with git itself, so
// the stored objects are checked and not just the returned ids.
TEST(CreateUnreferencedCommit, ParentsInOrderAndNoReferenceMoves) {
    TempRepo repo;
    const auto a = repo.commit_file("a.txt", "a\n", "a");
    const auto b = repo.commit_file("b.txt", "b\n", "b");
    // Lists HEAD and every reference before the calls. The same listing at the end must be equal,
    // which shows that both commits stay unreferenced.
    const auto refs = repo.git({"show-ref", "--head"});
    auto handle = open_repo(repo.path());
    const auto tree = oid(repo.rev_parse(b + "^{tree}"));
    // The offset is in minutes: -150 is 2 hours 30 minutes west, which git prints as -0230.
    const wo::CommitSignature author{"Ada", "ada@example.com", 1500000000, -150, '-'};

    // The newer commit comes first, against the order of creation, so code that sorted the parents
    // by age would fail the %P check.
    const std::vector<sc::ObjectId> parents = {oid(b), oid(a)};
    // The message goes in untrimmed and is read back as "Title", so creation applies the same
    // clean-up as format_commit_message. The final nullopt leaves the committer to the
    // repository's configuration.
    auto merge = wo::create_unreferenced_commit(handle.get(), tree, parents, {" Title ", "Body"}, author, std::nullopt);
    ASSERT_TRUE(merge.has_value()) << merge.error().display();
    EXPECT_EQ(repo.git({"log", "-1", "--format=%P", merge->to_hex()}), b + " " + a);
    EXPECT_EQ(repo.git({"log", "-1", "--format=%an|%ae|%ad|%B", "--date=raw", merge->to_hex()}),
              "Ada|ada@example.com|1500000000 -0230|Title\n\nBody");
    // The committer is the configured user.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%cn|%ce", merge->to_hex()}), "Test Author|author@example.com");

    // An empty parent list is valid and makes a root commit, for which %P prints nothing.
    auto root = wo::create_unreferenced_commit(handle.get(), tree, {}, {"root", std::nullopt}, std::nullopt, std::nullopt);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(repo.git({"log", "-1", "--format=%P", root->to_hex()}), "");
    EXPECT_EQ(repo.git({"show-ref", "--head"}), refs);
}

// Three inputs that must give an error instead of a commit: an absent parent, a NUL in the message
// and an absent tree.
TEST(CreateUnreferencedCommit, Failures) {
    TempRepo repo;
    const auto a = repo.commit_file("a.txt", "a\n", "a");
    auto handle = open_repo(repo.path());
    const auto tree = oid(repo.rev_parse(a + "^{tree}"));
    const std::string missing = "4444444444444444444444444444444444444444";
    // A well-formed id with no object behind it, so the failure comes from looking up the parent,
    // and the error must repeat the id.
    const std::vector<sc::ObjectId> bad_parent = {oid(missing)};
    auto r1 = wo::create_unreferenced_commit(handle.get(), tree, bad_parent, {"t", std::nullopt}, std::nullopt, std::nullopt);
    ASSERT_FALSE(r1.has_value());
    EXPECT_TRUE(r1.error().display().starts_with("An unexpected Git error occurred: Failed to find parent commit: " +
                                                 missing + ": "))
        << r1.error().display();

    // The explicit length counts 3 + 1 + 4 = 8 bytes. Without it the string would end at the NUL
    // and hold just "nul", a valid title.
    auto r2 = wo::create_unreferenced_commit(handle.get(), tree, {}, {std::string("nul\0byte", 8), std::nullopt},
                                             std::nullopt, std::nullopt);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().display(), "An unexpected Git error occurred: Failed to create unreferenced commit: data "
                                    "contained a nul byte that could not be represented as a string");

    // For a missing tree only the kind of error is fixed, not its text.
    auto r3 = wo::create_unreferenced_commit(handle.get(), oid(missing), {}, {"t", std::nullopt}, std::nullopt, std::nullopt);
    ASSERT_FALSE(r3.has_value());
    EXPECT_TRUE(r3.error().is<sc::BackendError::Git>());
}

// Fills only the id and the title and leaves the other fields at their defaults. The pause reason
// below is compared on nothing else from these records.
sc::CachedCommit commit_record(std::string_view hex, std::string title) {
    sc::CachedCommit c;
    c.id = oid(hex);
    c.title = std::move(title);
    return c;
}

// The reason is derived from the state alone, with no repository: the first remaining commit is
// the one in conflict, and the tip is the last commit already created.
TEST(CherryPickConflict, PauseReasonAtTheThirdOfFive) {
    const auto tip = commit_record("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "newest created");
    const std::vector<sc::CachedCommit> remaining = {commit_record("cccccccccccccccccccccccccccccccccccccccc", "third"),
                                                     commit_record("dddddddddddddddddddddddddddddddddddddddd", "fourth"),
                                                     commit_record("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "fifth")};
    // Five in total with two done leaves the three in `remaining`. The state holds a pointer to
    // `tip`, which must outlive its use.
    wo::CherryPickPauseState state{5, sc::BranchRef("refs/heads/feature/x"), 2, remaining, &tip};
    auto reason = wo::build_cherry_pick_pause_reason(state);
    ASSERT_TRUE(reason.has_value());
    // The position counts from one, so two done gives 3 of 5. The tip's id appears twice, as the
    // current tip and as the branch side of the conflict, and the branch is shown without
    // "refs/heads/".
    const sc::PauseReason expected = sc::pause_reason::InternalDiskConflict{
        3, 5, remaining[0].id, tip.id,
        sc::ConflictMetadata{sc::conflict_side::Branch{"feature/x", tip.id},
                             sc::conflict_side::Commit{remaining[0].id, "third"}, sc::ConflictOperation::CherryPick}};
    EXPECT_EQ(*reason, expected);

    // The counts still say 2 of 5, but with no remaining commit there is nothing to name as the
    // conflict, so an error is returned instead of a reason.
    state.remaining = {};
    auto none = wo::build_cherry_pick_pause_reason(state);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), sc::BackendError::generic("No conflicting commit found in state"));
}

}  // namespace
