// Whole-file intents, deletions, renames, conflict sides and commits, against the tree git
// writes from an index prepared with git's own commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../diff_test_helpers.hpp"
#include "git_logic/commits/tree_from_intents.hpp"

namespace {

namespace fs = std::filesystem;
namespace source = shared_contracts::content_source;
namespace action = shared_contracts::modification_action;
using namespace git_logic;
using shared_contracts::FileModificationIntent;
using shared_contracts::ObjectId;
using shared_contracts::ResolutionStrategy;

// Builds the intent in field order: path, old path, action. Without arguments beyond the path the
// content comes from the working tree; a set old path turns the same action into a rename, as in
// the "keep/x.txt" case below.
FileModificationIntent add(std::string path, shared_contracts::ContentSource from = source::FromWorkspace{},
                           std::optional<std::string> old_path = std::nullopt) {
    return {std::move(path), std::move(old_path), action::AddOrUpdate{std::move(from)}};
}
FileModificationIntent remove(std::string path) { return {std::move(path), std::nullopt, action::Delete{}}; }

// Runs the two steps under test in order: the intents become modifications against HEAD's tree,
// then those are applied to the same base. The base is read from HEAD and not from the index, so
// whatever a test stages later cannot influence the result. An error of either step comes back to
// the caller. `records` matters for the intents that take a side from in-memory conflict data; the
// others can leave it null.
shared_contracts::Result<ObjectId> build_tree(const test_support::TempRepo& repo, const std::vector<FileModificationIntent>& intents,
                                              const sequencer::ConflictFileRecords* records = nullptr) {
    auto handle = diff_test::open_repository(repo);
    const ObjectId base = *ObjectId::from_hex(repo.rev_parse("HEAD^{tree}"));
    const git_oid oid = base.to_git_oid();
    git_tree* raw = nullptr;
    // A fatal ASSERT cannot be used here, because it returns void and this function returns a
    // value. A failed lookup is therefore recorded and the function goes on.
    EXPECT_EQ(git_tree_lookup(&raw, handle.get(), &oid), 0);
    // Takes ownership of the raw tree. It is declared after `handle`, so it is freed before the
    // repository it belongs to.
    repository::TreeHandle tree(raw);
    auto modifications = commits::process_file_modification_intents(handle.get(), tree.get(), intents, records);
    if (!modifications) return std::unexpected(modifications.error());
    return commits::create_modified_tree(handle.get(), base, *modifications);
}

// base: a.txt, dir/b.txt, dir/sub/c.txt, exec.sh (755), link -> a.txt, keep/x.txt; then
// working-tree changes of every kind.
void make_repo(const test_support::TempRepo& repo) {
    // What is written up to commit_all becomes HEAD. The changes after it stay unstaged, so the
    // index still equals the base tree when a test starts running git commands.
    repo.write_file("a.txt", "a\n");
    repo.write_file("dir/b.txt", "b\n");
    repo.write_file("dir/sub/c.txt", "c\n");
    repo.write_file("exec.sh", "#!/bin/sh\n", true);
    repo.write_symlink("link", "a.txt");
    repo.write_file("keep/x.txt", "x\n");
    repo.commit_all("base");
    repo.write_file("a.txt", "a changed\n");
    // This was the sole file in dir/sub, so deleting it must also drop the `sub` entry from `dir`,
    // while dir/b.txt keeps `dir` itself alive.
    repo.remove_file("dir/sub/c.txt");
    repo.write_file("new/deep/n.txt", "n\n");
    repo.write_file("new-exec.sh", "run\n", true);
    repo.write_file("exec.sh", "#!/bin/sh\necho\n", true);
    // fs::rename does not create missing parent directories, so `moved` has to exist first. Git
    // sees this as keep/x.txt missing and moved/x.txt untracked.
    fs::create_directories(repo.path() / "moved");
    fs::rename(repo.path() / "keep/x.txt", repo.path() / "moved/x.txt");
    repo.write_symlink("new-link", "dir/b.txt");
    // A directory with nothing in it changes no tree; ErrorTexts uses it as a path that cannot be
    // staged.
    fs::create_directories(repo.path() / "emptydir");
}

// A tree id is a hash over names, modes and child ids, so comparing one id per case checks
// content, modes, order and pruned directories together. Our tree is built before git touches the
// index, and a new repository per case keeps staged changes from carrying over.
TEST(TreeFromIntents, MatchesTheTreeGitWritesFromItsIndex) {
    struct Case {
        const char* name;
        std::vector<FileModificationIntent> intents;
        // Argument lists run in order to bring the index to the same state as the intents. An
        // empty list leaves the index at the base commit, so write-tree then returns the unchanged
        // base tree.
        std::vector<std::vector<std::string>> git_commands;
    };
    // The index lists files, not directories, so git's tree has no entry for a directory that lost
    // its last file. With dir/b.txt and dir/sub/c.txt both gone, `dir` must vanish from the root
    // tree too. `--cached` limits the removal to the index.
    const std::vector<Case> cases = {
        {"modified file", {add("a.txt")}, {{"add", "a.txt"}}},
        {"deletion prunes the emptied directory", {remove("dir/sub/c.txt")}, {{"rm", "-q", "--cached", "dir/sub/c.txt"}}},
        {"deleting every file of a directory removes it",
         {remove("dir/b.txt"), remove("dir/sub/c.txt")},
         {{"rm", "-q", "--cached", "dir/b.txt", "dir/sub/c.txt"}}},
        {"new file in new directories", {add("new/deep/n.txt")}, {{"add", "new/deep/n.txt"}}},
        {"new executable", {add("new-exec.sh")}, {{"add", "new-exec.sh"}}},
        {"executable keeps its mode", {add("exec.sh")}, {{"add", "exec.sh"}}},
        {"new symbolic link", {add("new-link")}, {{"add", "new-link"}}},
        {"rename removes the old path and prunes", {add("moved/x.txt", source::FromWorkspace{}, "keep/x.txt")},
         {{"rm", "-q", "--cached", "keep/x.txt"}, {"add", "moved/x.txt"}}},
        {"deleting a path the tree lacks changes nothing", {remove("not/there.txt")}, {}},
        {"several in one go", {add("a.txt"), remove("dir/sub/c.txt"), add("new/deep/n.txt")},
         {{"add", "a.txt", "new/deep/n.txt"}, {"rm", "-q", "--cached", "dir/sub/c.txt"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempRepo repo;
        make_repo(repo);
        auto ours = build_tree(repo, c.intents);
        ASSERT_TRUE(ours.has_value()) << ours.error().display();
        for (const auto& command : c.git_commands) repo.git(command);
        EXPECT_EQ(ours->to_hex(), repo.git({"write-tree"}));
    }
}

// The content stays the same, so the mode alone can change the tree. With core.fileMode true the
// tool becomes 100755; with false git ignores the bit on disk and keeps the recorded 100644.
// Comparing with `git add` covers both.
TEST(TreeFromIntents, ExecutableBitChangeIsStagedWithTheFile) {
    for (const bool file_mode : {true, false}) {
        SCOPED_TRACE(file_mode);
        test_support::TempRepo repo;
        repo.git({"config", "core.fileMode", file_mode ? "true" : "false"});
        repo.commit_file("tool", "x\n", "base");
        // Git derives the executable mode from the owner's execute bit, so adding that one bit is
        // enough.
        fs::permissions(repo.path() / "tool", fs::perms::owner_exec, fs::perm_options::add);
        auto ours = build_tree(repo, {add("tool")});
        ASSERT_TRUE(ours.has_value());
        repo.git({"add", "tool"});
        EXPECT_EQ(ours->to_hex(), repo.git({"write-tree"}));
    }
}

// The first commit is the source for three outcomes: old.txt comes back although HEAD lacks it,
// tool.sh returns to v1 with its executable mode, and later.txt is removed because the first
// commit does not have it.
TEST(TreeFromIntents, FromCommitTakesTheEntryOrRemovesThePath) {
    test_support::TempRepo repo;
    repo.write_file("old.txt", "old\n");
    repo.write_file("tool.sh", "v1\n", true);
    const std::string first = repo.commit_all("first");
    repo.git({"rm", "-q", "old.txt"});
    repo.write_file("tool.sh", "v2\n", false);
    repo.write_file("later.txt", "later\n");
    repo.commit_all("second");
    const ObjectId commit = *ObjectId::from_hex(first);
    auto ours = build_tree(repo, {add("old.txt", source::FromCommit{commit}), add("tool.sh", source::FromCommit{commit}),
                                  add("later.txt", source::FromCommit{commit})});
    ASSERT_TRUE(ours.has_value()) << ours.error().display();
    // Checkout with paths updates the index and the files but leaves HEAD in place. It would fail
    // on later.txt, which the first commit does not contain, so that path is dropped from the
    // index separately.
    repo.git({"checkout", first, "--", "old.txt", "tool.sh"});
    repo.git({"rm", "-q", "--cached", "later.txt"});
    EXPECT_EQ(ours->to_hex(), repo.git({"write-tree"}));
}

TEST(TreeFromIntents, ConflictSidesFromTheIndex) {
    test_support::TempRepo repo;
    repo.make_file_conflict("c.txt", "base\n", "ours\n", "theirs\n");
    // During a conflict the index holds stage 2 for our side and stage 3 for theirs; `:2:c.txt`
    // names the blob of the first.
    const std::string stage2 = repo.rev_parse(":2:c.txt");
    const std::string stage3 = repo.rev_parse(":3:c.txt");
    // Replaces the conflicted file on disk with text that differs from both sides, so the Merged
    // case can match only if it reads the working tree.
    repo.write_file("c.txt", "resolved\n");
    const std::string merged = diff_test::write_blob(repo, "resolved\n");
    const std::vector<std::pair<ResolutionStrategy, std::string>> cases = {
        {ResolutionStrategy::Ours, stage2}, {ResolutionStrategy::Theirs, stage3}, {ResolutionStrategy::Merged, merged}};
    // The three strategies share one repository, so building a tree for one must leave the
    // conflict stages in the index for the next.
    for (const auto& [strategy, expected] : cases) {
        auto ours = build_tree(repo, {add("c.txt", source::ConflictFromIndex{strategy})});
        ASSERT_TRUE(ours.has_value()) << ours.error().display();
        // `<tree>:c.txt` resolves to the blob id, so this checks which content was chosen and not
        // the file's mode.
        EXPECT_EQ(repo.git({"rev-parse", ours->to_hex() + ":c.txt"}), expected);
    }
}

// Here the sides come from a record in memory, with no conflict in the index. The record has a
// blob for theirs and none for ours, so taking theirs writes that blob and taking ours removes the
// path.
TEST(TreeFromIntents, ConflictSidesFromConflictData) {
    test_support::TempRepo repo;
    repo.write_file("run.sh", "base\n", true);
    repo.commit_all("base");
    const std::string theirs = diff_test::write_blob(repo, "theirs\n");
    sequencer::ConflictFileRecord record;
    record.file.path = "run.sh";
    record.theirs_id = *ObjectId::from_hex(theirs);
    const sequencer::ConflictFileRecords records = {record};

    auto taken = build_tree(repo, {add("run.sh", source::ConflictFromConflictData{ResolutionStrategy::Theirs})}, &records);
    ASSERT_TRUE(taken.has_value());
    // The record sets no mode; 100755 is the mode run.sh has in the base commit, and it must
    // survive the change of content.
    EXPECT_EQ(repo.git({"ls-tree", taken->to_hex(), "run.sh"}), "100755 blob " + theirs + "\trun.sh");
    auto removed = build_tree(repo, {add("run.sh", source::ConflictFromConflictData{ResolutionStrategy::Ours})}, &records);
    ASSERT_TRUE(removed.has_value());
    // ls-tree prints nothing for a path the tree does not hold, so empty output means the entry is
    // gone.
    EXPECT_EQ(repo.git({"ls-tree", removed->to_hex(), "run.sh"}), "");
}

TEST(TreeFromIntents, ErrorTexts) {
    test_support::TempRepo repo;
    make_repo(repo);
    sequencer::ConflictFileRecord record;
    // a.txt is a file in the base tree, so a path below it cannot be written without replacing
    // that file. The second record is the reverse: a blob at `dir`, which is a folder there.
    record.file.path = "a.txt/inner";
    record.ours_id = *ObjectId::from_hex(diff_test::write_blob(repo, "x\n"));
    sequencer::ConflictFileRecord folder_clash;
    folder_clash.file.path = "dir";
    folder_clash.ours_id = record.ours_id;
    const sequencer::ConflictFileRecords records = {record, folder_clash};
    const auto data = [](ResolutionStrategy s) { return source::ConflictFromConflictData{s}; };
    struct Case {
        std::vector<FileModificationIntent> intents;
        const sequencer::ConflictFileRecords* records;
        std::string display;
    };
    // The prefix that the display text puts before the message for this kind of error. The bare
    // repository test below expects a different one.
    const std::string generic = "An unexpected Git error occurred: ";
    ASSERT_EQ(::mkfifo((repo.path() / "fifo").c_str(), 0644), 0);  // staged, it would block the reader
    // The two a.txt cases with conflict data differ in `records`: null means no data at all, while
    // the given records simply have no entry for a.txt. Removing a.txt/inner is an error because
    // a.txt exists as a file, unlike not/there.txt above, where no component exists and nothing
    // changes.
    const std::vector<Case> cases = {
        {{add("fifo")}, nullptr, generic + "Cannot read 'fifo': it is not a regular file or a symbolic link"},
        {{add("missing.txt")}, nullptr, generic + "File 'missing.txt' does not exist in working directory for staging"},
        {{add("emptydir")}, nullptr, generic + "'emptydir' is a directory but not a submodule. Git cannot track empty directories."},
        {{add("a.txt", data(ResolutionStrategy::Ours))}, nullptr,
         generic + "ConflictFromConflictData used for 'a.txt' but no conflict data provided"},
        {{add("a.txt", data(ResolutionStrategy::Ours))}, &records, generic + "File 'a.txt' not found in conflict data"},
        {{add("a.txt/inner", data(ResolutionStrategy::Merged))}, &records,
         generic + "Merged resolution strategy for in-memory conflicts is not yet supported for file 'a.txt/inner'"},
        {{add("a.txt/inner", data(ResolutionStrategy::Ours))}, &records,
         generic + "'a.txt' is a file on the branch and a folder in the commit; resolve this conflict on disk"},
        {{remove("a.txt/inner")}, nullptr, generic + "Path component 'a.txt' in 'a.txt/inner' is not a directory"},
        // A file/directory conflict: the file side never replaces the folder and its files.
        {{add("dir", data(ResolutionStrategy::Ours))}, &records,
         generic + "'dir' is a folder on the branch and a file in the commit; resolve this conflict on disk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        auto result = build_tree(repo, c.intents, c.records);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), c.display);
    }
    // Paths that leave the repository, are absolute or point into .git must fail in both places.
    // In the second check the new path a.txt is valid, so the old path has to cause the failure.
    // `dir/../../x` starts inside the repository but climbs above its root.
    for (const std::string& bad : std::vector<std::string>{"../escape.txt", "/abs.txt", ".git/config", "dir/../../x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(build_tree(repo, {add(bad)}).has_value());
        EXPECT_FALSE(build_tree(repo, {add("a.txt", source::FromWorkspace{}, bad)}).has_value());
    }
}

// The other working-tree changes from make_repo are still present, so the matching tree also shows
// that just the listed a.txt went in.
TEST(TreeFromIntents, CommitOnTopOfTheParentWithoutMovingReferences) {
    test_support::TempRepo repo;
    make_repo(repo);
    const std::string head = repo.head();
    auto handle = diff_test::open_repository(repo);
    const ObjectId base = *ObjectId::from_hex(repo.rev_parse("HEAD^{tree}"));
    const std::vector<ObjectId> parents = {*ObjectId::from_hex(head)};
    const std::vector<FileModificationIntent> intents = {add("a.txt")};
    auto commit = commits::create_commit_from_file_modifications(handle.get(), base, parents, {"Stage a", std::nullopt},
                                                                   intents, std::nullopt, nullptr);
    ASSERT_TRUE(commit.has_value()) << commit.error().display();
    repo.git({"add", "a.txt"});
    EXPECT_EQ(repo.rev_parse(commit->to_hex() + "^{tree}"), repo.git({"write-tree"}));
    EXPECT_EQ(repo.rev_parse(commit->to_hex() + "^"), head);
    // The commit object exists with the old head as its parent, yet HEAD must still name the
    // commit recorded before the call.
    EXPECT_EQ(repo.head(), head);
}

// The tree is null and the intent list empty, so the missing working directory is the one thing
// left to report, and it must be checked before the tree is used.
TEST(TreeFromIntents, BareRepositoryFailsBeforeAnyIntent) {
    test_support::TempRepo repo({.bare = true});
    auto handle = diff_test::open_repository(repo);
    auto result = commits::process_file_modification_intents(handle.get(), nullptr, {}, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Internal error: Repository has no working directory");
}

}  // namespace
