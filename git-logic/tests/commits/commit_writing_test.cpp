// Commit text, unreferenced commits and the cherry-pick conflict descriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/commits/commit_message.hpp"
#include "git_logic/commits/commit_object.hpp"
#include "git_logic/commits/unreferenced_commit.hpp"
#include "git_logic/sequencer/cherry_pick_conflict.hpp"

namespace {

using namespace write_ops_test;
namespace sc = shared_contracts;
using test_support::TempRepo;

// The title and the body are trimmed separately and joined by one blank line. A body that is empty
// or only blanks counts as no body, so "Title" with "   " gives just "Title\n". Each expected text
// ends in exactly one newline.
TEST(FormatCommitMessage, TrimsAndJoins) {
    struct Case {
        std::string title;
        std::optional<std::string> body;
        std::string expected;
    };
    // The wide-space row trims Unicode blanks as well as ASCII ones. Its body literal is split
    // after \x83 because the b of "body" is a hex digit and would become part of the escape. In
    // the next rows a newline inside the title stays, and a byte that is not valid UTF-8 is kept
    // without stopping the trim.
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
        EXPECT_EQ(git_logic::commits::format_commit_message({c.title, c.body}), c.expected) << c.title;
}

TEST(CreateUnreferencedCommit, ParentsInOrderAndNoReferenceMoves) {
    TempRepo repo;
    const auto a = repo.commit_file("a.txt", "a\n", "a");
    const auto b = repo.commit_file("b.txt", "b\n", "b");
    // HEAD and the refs with their ids, taken before the commits are made. The same listing at the
    // end must be equal, or creating a commit moved something.
    const auto refs = repo.git({"show-ref", "--head"});
    auto handle = open_repo(repo.path());
    const auto tree = oid(repo.rev_parse(b + "^{tree}"));
    // The offset is in minutes and its sign is stored a second time beside it: -150 is two and a
    // half hours, which git prints as -0230.
    const git_logic::commits::CommitSignature author{"Ada", "ada@example.com", 1500000000, -150, '-'};

    // The child comes before its ancestor here, so the parents read back below show that the
    // caller's order is kept.
    const std::vector<sc::ObjectId> parents = {oid(b), oid(a)};
    auto merge = git_logic::commits::create_unreferenced_commit(handle.get(), tree, parents, {" Title ", "Body"}, author, std::nullopt);
    ASSERT_TRUE(merge.has_value()) << merge.error().display();
    EXPECT_EQ(repo.git({"log", "-1", "--format=%P", merge->to_hex()}), b + " " + a);
    EXPECT_EQ(repo.git({"log", "-1", "--format=%an|%ae|%ad|%B", "--date=raw", merge->to_hex()}),
              "Ada|ada@example.com|1500000000 -0230|Title\n\nBody");
    // The committer is the configured user.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%cn|%ce", merge->to_hex()}), "Test Author|author@example.com");

    // With no parents the commit is a root, for which %P prints nothing. Neither signature is
    // given, and the call must still succeed.
    auto root = git_logic::commits::create_unreferenced_commit(handle.get(), tree, {}, {"root", std::nullopt}, std::nullopt, std::nullopt);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(repo.git({"log", "-1", "--format=%P", root->to_hex()}), "");
    EXPECT_EQ(repo.git({"show-ref", "--head"}), refs);
}

TEST(CreateUnreferencedCommit, Failures) {
    TempRepo repo;
    const auto a = repo.commit_file("a.txt", "a\n", "a");
    auto handle = open_repo(repo.path());
    const auto tree = oid(repo.rev_parse(a + "^{tree}"));
    // A well-formed id that names no object in this repository, so parsing it works and only the
    // lookup can fail.
    const std::string missing = "4444444444444444444444444444444444444444";
    const std::vector<sc::ObjectId> bad_parent = {oid(missing)};
    auto r1 = git_logic::commits::create_unreferenced_commit(handle.get(), tree, bad_parent, {"t", std::nullopt}, std::nullopt, std::nullopt);
    ASSERT_FALSE(r1.has_value());
    // Only the start of the text is compared, up to the colon after the id; the detail that
    // follows is left open.
    EXPECT_TRUE(r1.error().display().starts_with("An unexpected Git error occurred: Failed to find parent commit: " +
                                                 missing + ": "))
        << r1.error().display();

    // The length 8 is passed because a string built from the bare literal would end at the nul and
    // hold only "nul", which is a valid title.
    auto r2 = git_logic::commits::create_unreferenced_commit(handle.get(), tree, {}, {std::string("nul\0byte", 8), std::nullopt},
                                             std::nullopt, std::nullopt);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().display(), "An unexpected Git error occurred: Failed to create unreferenced commit: data "
                                    "contained a nul byte that could not be represented as a string");

    // There are no parents here, so the absent tree is the only thing wrong. The test fixes the
    // kind of error and not its wording.
    auto r3 = git_logic::commits::create_unreferenced_commit(handle.get(), oid(missing), {}, {"t", std::nullopt}, std::nullopt, std::nullopt);
    ASSERT_FALSE(r3.has_value());
    EXPECT_TRUE(r3.error().is<sc::BackendError::Git>());
}

// Our commit bytes are libgit2's for every input its writer handles: signatures with odd bytes
// and every kind of zone, encodings, messages with and without a final newline, 0 to 3 parents.
TEST(CommitObject, BytesEqualLibgit2sForInRangeInputs) {
    TempRepo repo;
    // Three commits, because the cases below take up to three of them as parents.
    const auto a = repo.commit_file("a.txt", "a\n", "a");
    const auto b = repo.commit_file("b.txt", "b\n", "b");
    const auto c = repo.commit_file("c.txt", "c\n", "c");
    auto handle = open_repo(repo.path());
    git_tree* raw_tree = nullptr;
    const git_oid tree_oid = oid(repo.rev_parse(c + "^{tree}")).to_git_oid();
    ASSERT_EQ(git_tree_lookup(&raw_tree, handle.get(), &tree_oid), 0);
    // The handle takes over the raw tree and frees it at the end of the test.
    git_logic::repository::TreeHandle tree(raw_tree);
    // These handles own the parent commits. The loop below only borrows pointers from them, so
    // they must outlive it.
    std::vector<git_logic::repository::CommitHandle> commits;
    for (const auto& id : {a, b, c}) {
        git_commit* raw = nullptr;
        const git_oid commit_oid = oid(id).to_git_oid();
        ASSERT_EQ(git_commit_lookup(&raw, handle.get(), &commit_oid), 0);
        commits.emplace_back(raw);
    }

    struct Case {
        git_logic::commits::CommitSignature author, committer;
        const char* encoding;
        std::string message;
        std::size_t parents;
    };
    // The times sit at the edges of 32 bits: 2147483647 and 2147483648 lie on either side of the
    // signed limit, and 4294967295 is the largest unsigned value. One zero offset carries a '-'
    // sign, which the number alone could not express. 6000 minutes are 100 hours, more than the
    // usual two hour digits hold.
    const std::vector<Case> cases = {
        {{"Ada", "ada@example.com", 1500000000, 0, '+'}, {"Bob", "bob@example.com", 1500000100, 60, '+'}, nullptr,
         "Title\n", 1},
        {{"Ada Lovelace", "ada@example.com", 0, -150, '-'}, {"B", "b@x", 4294967295, 840, '+'}, "ISO-8859-1",
         "Latin-1 caf\xe9\n\nbody\n", 2},
        {{"Zero", "z@example.com", 2147483647, 0, '-'}, {"Zero", "z@example.com", 2147483648, -720, '-'}, nullptr,
         "no final newline", 0},
        {{"N\xc3\xa4me", "e@ma.il", 1, 330, '+'}, {"x", "y", 1700000000, -59, '-'}, "UTF-8",
         "multi\nline\n\n\ntrailing blank lines\n\n", 3},
        {{"Ada", "ada@example.com", 1234567890, 6000, '+'}, {"Ada", "ada@example.com", 1234567890, -6000, '-'}, nullptr,
         "", 1},
    };
    // Inside the loop c is the case and hides the commit id of the same name above.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto author = git_logic::commits::to_git_signature(c.author);
        auto committer = git_logic::commits::to_git_signature(c.committer);
        // Both conversions must have succeeded before the signatures are dereferenced below.
        ASSERT_TRUE(author && committer);
        // libgit2 takes the parents as commit pointers and our function takes their ids. Both
        // lists are filled from the same commits in the same order, so a difference in the bytes
        // cannot come from the input.
        std::vector<const git_commit*> parent_ptrs;
        std::vector<git_oid> parent_oids;
        for (std::size_t i = 0; i < c.parents; ++i) {
            parent_ptrs.push_back(commits[i].get());
            parent_oids.push_back(*git_commit_id(commits[i].get()));
        }
        git_buf expected = GIT_BUF_INIT;
        // This call only fills the buffer and writes no object. It reads the message as a C
        // string, which is enough because no message in the table contains a nul.
        ASSERT_EQ(git_commit_create_buffer(&expected, handle.get(), author->get(), committer->get(), c.encoding,
                                           c.message.c_str(), tree.get(), parent_ptrs.size(), parent_ptrs.data()),
                  0);
        // The bytes are copied by length before the buffer is disposed, since disposing frees the
        // memory that ptr refers to.
        const std::string libgit2_bytes(expected.ptr, expected.size);
        git_buf_dispose(&expected);
        EXPECT_EQ(git_logic::commits::commit_object_bytes(tree_oid, parent_oids, *author->get(), *committer->get(), c.encoding,
                                          c.message),
                  libgit2_bytes);
    }
}

// Dates git keeps but a 32-bit time cannot hold: a commit git writes with the same author and
// committer is the same commit; a date before 1970 (which git's date parser cannot take) is
// written signed, as git's cherry-pick copies it.
TEST(CreateUnreferencedCommit, DatesOutsideThirtyTwoBitsAsGitWritesThem) {
    TempRepo repo;
    const auto a = repo.commit_file("a.txt", "a\n", "a");
    auto handle = open_repo(repo.path());
    const auto tree = oid(repo.rev_parse(a + "^{tree}"));
    const std::vector<sc::ObjectId> parents = {oid(a)};
    // Offsets are minutes east of UTC. The date strings hold the same moment in the form git reads
    // from its environment, so each pair must be changed together.
    struct Case {
        std::int64_t author_time;
        int author_offset;
        std::int64_t committer_time;
        int committer_offset;
        std::string git_author_date, git_committer_date;  // empty: git cannot write it
        std::string author_line;
    };
    // 4294967296 is 2^32, the first value that no longer fits an unsigned 32-bit time. The leading
    // @ makes git read the number as seconds since 1970. The offsets -420, 330 and 90 correspond
    // to -0700, +0530 and +0130.
    const std::vector<Case> cases = {
        {4294967296, 0, 4294967296, 0, "@4294967296 +0000", "@4294967296 +0000",
         "author Ada <ada@example.com> 4294967296 +0000"},
        {10000000000, -420, 9999999999, 330, "@10000000000 -0700", "@9999999999 +0530",
         "author Ada <ada@example.com> 10000000000 -0700"},
        {-2208988800, 90, -1, -60, "", "", "author Ada <ada@example.com> -2208988800 +0130"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.author_line);
        // The sign is derived from the offset so that the two fields agree; zero gets '+'.
        const git_logic::commits::CommitSignature author{"Ada", "ada@example.com", c.author_time, c.author_offset,
                                         c.author_offset < 0 ? '-' : '+'};
        const git_logic::commits::CommitSignature committer{"Cy", "cy@example.com", c.committer_time, c.committer_offset,
                                            c.committer_offset < 0 ? '-' : '+'};
        auto made = git_logic::commits::create_unreferenced_commit(handle.get(), tree, parents, {"dated", std::nullopt}, author, committer);
        ASSERT_TRUE(made.has_value()) << made.error().display();
        const std::string raw = repo.git({"cat-file", "-p", made->to_hex()});
        // The newlines on both sides make the whole header line match, so a longer number or a
        // different zone cannot pass as a partial hit.
        EXPECT_NE(raw.find("\n" + c.author_line + "\n"), std::string::npos) << raw;
        // Without a date that git accepts there is no commit to compare with, and the header line
        // checked above is the whole test of this case.
        if (c.git_author_date.empty()) continue;
        // The options are made anew for each case, so the names and dates set here reach only the
        // one commit-tree run.
        auto options = test_support::git_options(repo.path());
        options.env["GIT_AUTHOR_NAME"] = "Ada";
        options.env["GIT_AUTHOR_EMAIL"] = "ada@example.com";
        options.env["GIT_AUTHOR_DATE"] = c.git_author_date;
        options.env["GIT_COMMITTER_NAME"] = "Cy";
        options.env["GIT_COMMITTER_EMAIL"] = "cy@example.com";
        options.env["GIT_COMMITTER_DATE"] = c.git_committer_date;
        // A commit's id is the hash of its content. Tree, parent, message, people and dates are
        // all the same here, so equal ids mean that every byte agrees. The -m text gets a final
        // newline from git, as format_commit_message gives "dated".
        const auto git_made = test_support::run_process(
            {"git", "commit-tree", tree.to_hex(), "-p", a, "-m", "dated"}, options);
        ASSERT_EQ(git_made.exit_code, 0) << git_made.err;
        EXPECT_EQ(made->to_hex() + "\n", git_made.out);
    }
}

// Only the id and the title are filled in; the other fields keep their defaults.
sc::CachedCommit commit_record(std::string_view hex, std::string title) {
    sc::CachedCommit c;
    c.id = oid(hex);
    c.title = std::move(title);
    return c;
}

TEST(CherryPickConflict, PauseReasonAtTheThirdOfFive) {
    const auto tip = commit_record("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "newest created");
    const std::vector<sc::CachedCommit> remaining = {commit_record("cccccccccccccccccccccccccccccccccccccccc", "third"),
                                                     commit_record("dddddddddddddddddddddddddddddddddddddddd", "fourth"),
                                                     commit_record("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "fifth")};
    // Two of five commits are done and the first of the remaining three is the one in conflict, so
    // the reason must say step 3 of 5. The state holds the address of tip, which therefore has to
    // live as long as the state is used.
    git_logic::sequencer::CherryPickPauseState state{5, sc::BranchRef("refs/heads/feature/x"), 2, remaining, &tip};
    auto reason = git_logic::sequencer::build_cherry_pick_pause_reason(state);
    ASSERT_TRUE(reason.has_value());
    // Only the refs/heads/ prefix leaves the branch name; the slash inside feature/x stays. The
    // branch side carries the tip, the newest commit created, and the other side the commit being
    // picked.
    const sc::PauseReason expected = sc::pause_reason::InternalDiskConflict{
        3, 5, remaining[0].id, tip.id,
        sc::ConflictMetadata{sc::conflict_side::Branch{"feature/x", tip.id},
                             sc::conflict_side::Commit{remaining[0].id, "third"}, sc::ConflictOperation::CherryPick}};
    EXPECT_EQ(*reason, expected);

    // With nothing remaining there is no commit to name, so the builder returns an error and no
    // reason.
    state.remaining = {};
    auto none = git_logic::sequencer::build_cherry_pick_pause_reason(state);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), sc::BackendError::generic("No conflicting commit found in state"));
}

}  // namespace
