// Continuing a paused replay from its conflict records: the commit built from the records and
// the user's choice has the tree git builds when the same conflict is resolved the same way.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/commits/tree_from_intents.hpp"
#include "git_logic/history/commit_cache.hpp"
#include "git_logic/sequencer/conflict_continuation.hpp"
#include "git_logic/sequencer/replay.hpp"

namespace {

using namespace write_ops_test;
namespace sc = shared_contracts;
using test_support::TempRepo;

// Every line differs by its number, so edits to separate lines merge cleanly and edits to the same
// line conflict.
std::string numbered(int n, std::string_view tag) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::string(tag) + " " + std::to_string(i) + "\n";
    return s;
}

// Lines count from 1: with_line("a 1\na 2\n", 2, "x") gives "a 1\nx\n".
std::string with_line(const std::string& text, int line, std::string_view replacement) {
    std::istringstream in(text);
    std::string out, l;
    for (int i = 1; std::getline(in, l); ++i) out += (i == line ? std::string(replacement) : l) + "\n";
    return out;
}

TEST(Continuation, ResolvedCommitKeepsTheNewBaseChangesAndTheRename) {
    TempRepo repo;
    repo.write_file("mm.txt", numbered(10, "mm"));
    repo.write_file("neighbour.txt", numbered(20, "neighbour"));
    repo.write_file("old/name.txt", numbered(40, "renamed content"));
    repo.write_file("gone.txt", "to be deleted\n");
    repo.commit_all("base");
    repo.branch("feature");
    repo.write_file("mm.txt", with_line(numbered(10, "mm"), 3, "ours three"));
    repo.write_file("neighbour.txt", with_line(numbered(20, "neighbour"), 19, "ours nineteen"));
    // Ours edits the file at its old path while theirs renames it, so the finished commit must
    // carry "ours forty" under the new name.
    repo.write_file("old/name.txt", with_line(numbered(40, "renamed content"), 40, "ours forty"));
    const auto ours = repo.commit_all("ours");
    repo.checkout("feature");
    repo.write_file("mm.txt", with_line(numbered(10, "mm"), 3, "theirs three"));
    repo.write_file("neighbour.txt", with_line(numbered(20, "neighbour"), 2, "theirs two"));
    repo.remove_file("old");
    repo.write_file("new/name.txt", numbered(40, "renamed content"));
    repo.remove_file("gone.txt");
    repo.write_file("zz_new.txt", "new\n");
    const auto theirs = repo.commit_all("theirs");
    // Made once both sides are committed, so that git can later resolve the same conflict there,
    // apart from the repository under test.
    Twin twin(repo);

    auto handle = open_repo(repo.path());
    git_logic::history::CommitCache cache;
    const auto ours_record = record(handle.get(), ours);
    auto replay = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), theirs), ours_record, cache);
    ASSERT_TRUE(replay.has_value()) << replay.error().display();
    const auto* conflicted = std::get_if<git_logic::sequencer::rebase_outcome::Conflicted>(&*replay);
    ASSERT_NE(conflicted, nullptr);

    // The user decides only about the conflicted file. The intent names a strategy and no content,
    // which is why the conflict records are passed again when the commit is made.
    const std::vector<sc::FileModificationIntent> user = {
        {"mm.txt", std::nullopt,
         sc::modification_action::AddOrUpdate{
             sc::content_source::ConflictFromConflictData{sc::ResolutionStrategy::Theirs}}}};
    // Adds an intent for each cleanly merged file. The commit starts from the tree of ours, so
    // without them the picked commit's other changes would be missing from it.
    const auto completed = git_logic::sequencer::complete_intents_from_conflict_records(user, conflicted->files);
    const auto& intents = completed.intents;
    // neighbour.txt, new/name.txt (a rename), gone.txt (a deletion), zz_new.txt.
    EXPECT_EQ(completed.added, 4u);
    // The user's one intent and the four added ones. The user's comes first, which the next check
    // and the address comparison in the loop rely on.
    ASSERT_EQ(intents.size(), 5u);
    EXPECT_EQ(intents[0], user[0]);
    for (const auto& intent : intents) {
        if (intent.path == "gone.txt")
            EXPECT_TRUE(std::holds_alternative<sc::modification_action::Delete>(intent.action));
        if (intent.path == "new/name.txt") EXPECT_EQ(intent.old_path, std::optional<std::string>("old/name.txt"));
        // Comparing addresses catches a second entry for mm.txt even if it equals the first; the
        // loop must go by reference for this to work.
        if (intent.path == "mm.txt") EXPECT_EQ(&intent, &intents[0]);  // the user's own choice is not repeated
    }
    const std::vector<sc::ObjectId> parents = {ours_record.id};
    // The new commit has ours as its parent. The records are passed as a pointer into replay,
    // which must stay alive until this call returns.
    auto commit = git_logic::commits::create_commit_from_file_modifications(handle.get(), ours_record.tree_id, parents,
                                                            {"theirs", std::nullopt}, intents, std::nullopt,
                                                            &conflicted->files);
    ASSERT_TRUE(commit.has_value()) << commit.error().display();

    twin.repo().git({"checkout", "-q", "--detach", ours});
    // The cherry-pick has to stop on the conflict; if it went through, the steps below would
    // resolve nothing and the comparison would be meaningless.
    EXPECT_NE(twin.repo().git_result({"cherry-pick", theirs}).exit_code, 0);
    // Takes the whole file from the picked commit, the same choice as the Theirs strategy above.
    twin.repo().git({"checkout", "--theirs", "mm.txt"});
    twin.repo().git({"add", "-A"});
    twin.repo().git({"cherry-pick", "--continue"});
    // Trees are compared and not commits, since a commit id also depends on its message, its
    // author and the time it was made.
    EXPECT_EQ(repo.rev_parse(commit->to_hex() + "^{tree}"), twin.repo().rev_parse("HEAD^{tree}"));
    const auto neighbour = repo.git({"show", commit->to_hex() + ":neighbour.txt"});
    EXPECT_NE(neighbour.find("ours nineteen"), std::string::npos);
    EXPECT_NE(neighbour.find("theirs two"), std::string::npos);
    EXPECT_NE(repo.git({"show", commit->to_hex() + ":new/name.txt"}).find("ours forty"), std::string::npos);
    // cat-file -e fails when the path does not exist, so a non-zero exit shows that the rename
    // also removed the old name.
    EXPECT_NE(repo.git_result({"cat-file", "-e", commit->to_hex() + ":old/name.txt"}).exit_code, 0);
}

}  // namespace
