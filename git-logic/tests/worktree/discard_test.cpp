// Discarding working-tree changes, checked with git's own status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../diff_test_helpers.hpp"
#include "../write_ops_test_util.hpp"
#include "git_logic/worktree/discard.hpp"

namespace {

namespace fs = std::filesystem;
using git_logic::worktree::discard_changes;

// git's status of one literal path (or of everything), porcelain v2.
std::string status_of(const test_support::TempRepo& repo, const std::string& path = "") {
    // Listing untracked files one by one gives untracked-dir/a/b.txt a line of its own; git's
    // default would show just the folder untracked-dir/. Literal pathspecs keep file[1].txt from
    // being read as a pattern that matches file1.txt.
    std::vector<std::string> args = {"--literal-pathspecs", "status", "--porcelain=v2", "--untracked-files=all"};
    if (!path.empty()) args.insert(args.end(), {"--", path});
    return repo.git(args);
}

// Drops the lines of a path itself and of files below it, so the rest is what status should still
// show after a discard. The space in front of the path matters: a search for staged.txt matches
// the end of its own line, but not the line that ends in new-staged.txt.
std::string without_lines_of(const std::string& status, const std::string& path) {
    std::string out;
    std::size_t pos = 0;
    while (pos < status.size()) {
        std::size_t nl = status.find('\n', pos);
        // The last line may come without a newline; taking the end of the text then puts pos one
        // past it, and the loop stops.
        if (nl == std::string::npos) nl = status.size();
        const std::string line = status.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.ends_with(" " + path) || line.find(" " + path + "/") != std::string::npos) continue;
        out += line + "\n";
    }
    return out;
}

// A repository with one change of every kind, each on its own path.
void make_changes(const test_support::TempRepo& repo) {
    repo.write_file("modified.txt", "base\n");
    repo.write_file("deleted.txt", "base\n");
    repo.write_file("staged.txt", "base\n");
    repo.write_file("file1.txt", "one\n");
    // Read as a glob, this name matches file1.txt above and not itself, so the pair shows whether
    // a path was taken literally.
    repo.write_file("file[1].txt", "bracket\n");
    repo.write_file("dir/inner.txt", "base\n");
    // Committed in the base, so keep.log below is ignored rather than untracked and does not show
    // in status.
    repo.write_file(".gitignore", "*.log\n");
    repo.commit_all("base");
    repo.write_file("modified.txt", "changed\n");
    repo.remove_file("deleted.txt");
    repo.write_file("staged.txt", "staged change\n");
    repo.git({"add", "staged.txt"});
    // In the index but not in HEAD, so there is nothing to restore and a discard has to delete it.
    repo.write_file("new-staged.txt", "new\n");
    repo.git({"add", "new-staged.txt"});
    repo.write_file("untracked.txt", "u\n");
    repo.write_file("untracked-dir/a/b.txt", "deep\n");
    repo.write_file("file1.txt", "one changed\n");
    repo.write_file("file[1].txt", "bracket changed\n");
    repo.write_file("dir/inner.txt", "changed\n");
    repo.write_file("keep.log", "ignored\n");
}

TEST(DiscardChanges, OnePathIsRevertedAndEveryOtherChangeStays) {
    const std::vector<std::string> paths = {"modified.txt", "deleted.txt", "staged.txt", "new-staged.txt", "untracked.txt",
                                            "untracked-dir/a/b.txt", "file[1].txt", "file1.txt", "dir/inner.txt"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        test_support::TempRepo repo;
        make_changes(repo);
        const std::string before = status_of(repo);
        // Guards against an empty pass: a path without a change would satisfy the check for an
        // empty status below even if the discard did nothing.
        ASSERT_FALSE(status_of(repo, path).empty());
        auto handle = diff_test::open_repository(repo);
        auto result = discard_changes(handle.get(), std::vector<std::string>{path}, false);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(status_of(repo, path), "");
        // without_lines_of ends the lines it keeps with a newline, while the text from git comes
        // without the last one, so one is added here before comparing.
        EXPECT_EQ(status_of(repo) + "\n", without_lines_of(before, path) );
        EXPECT_TRUE(fs::exists(repo.path() / "keep.log"));
    }
}

TEST(DiscardChanges, BracketsInAPathAreNoPattern) {
    test_support::TempRepo repo;
    make_changes(repo);
    auto handle = diff_test::open_repository(repo);
    ASSERT_TRUE(discard_changes(handle.get(), std::vector<std::string>{"file[1].txt"}, false).has_value());
    EXPECT_EQ(repo.read_file("file[1].txt"), "bracket\n");
    EXPECT_EQ(repo.read_file("file1.txt"), "one changed\n");
}

TEST(DiscardChanges, EverythingIncludingUntrackedDirectoriesButNotIgnoredFiles) {
    test_support::TempRepo repo;
    make_changes(repo);
    auto handle = diff_test::open_repository(repo);
    auto result = discard_changes(handle.get(), std::nullopt, false);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(status_of(repo), "");
    EXPECT_FALSE(fs::exists(repo.path() / "untracked-dir/a/b.txt"));
    EXPECT_EQ(repo.read_file("keep.log"), "ignored\n");
    // A clean repository is a successful no-op.
    EXPECT_TRUE(discard_changes(handle.get(), std::nullopt, false).has_value());
}

TEST(DiscardChanges, CleanupRemovesAMergeInProgress) {
    test_support::TempRepo repo;
    repo.make_file_conflict("c.txt", "base\n", "ours\n", "theirs\n");
    // The later check that MERGE_HEAD is gone says something only if the merge was really left
    // open here.
    ASSERT_TRUE(fs::exists(repo.git_dir() / "MERGE_HEAD"));
    auto handle = diff_test::open_repository(repo);
    auto result = discard_changes(handle.get(), std::nullopt, true);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_FALSE(fs::exists(repo.git_dir() / "MERGE_HEAD"));
    EXPECT_EQ(status_of(repo), "");
    EXPECT_EQ(repo.read_file("c.txt"), "ours\n");
}

// Wherever the attribute comes from: committed at the top or in a folder, only in the working
// tree (a folder the index has no attributes file for, or an edit of a committed one), or in
// info/attributes.
TEST(DiscardChanges, GitLfsPathsAreRefusedBeforeAnythingChanges) {
    constexpr const char* kLfs = "*.bin filter=lfs diff=lfs merge=lfs -text\n";
    struct Case {
        const char* name;
        std::function<void(const test_support::TempRepo&)> attributes;  // before the commit
        std::function<void(const test_support::TempRepo&)> after;       // after it
    };
    const auto none = [](const test_support::TempRepo&) {};
    const std::vector<Case> cases = {
        {"committed at the top", [&](const test_support::TempRepo& r) { r.write_file(".gitattributes", kLfs); }, none},
        {"committed in the folder", [&](const test_support::TempRepo& r) { r.write_file("d/.gitattributes", kLfs); }, none},
        {"untracked in the folder", none, [&](const test_support::TempRepo& r) { r.write_file("d/.gitattributes", kLfs); }},
        {"an edit of a committed one",
         [](const test_support::TempRepo& r) { r.write_file(".gitattributes", "*.txt text\n"); },
         [&](const test_support::TempRepo& r) { r.write_file(".gitattributes", kLfs); }},
        {"info/attributes", none, [&](const test_support::TempRepo& r) {
             fs::create_directories(r.git_dir() / "info");
             // The stream is a temporary, so it is flushed and closed at the end of this
             // statement, before the repository is opened.
             std::ofstream(r.git_dir() / "info" / "attributes") << kLfs;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempRepo repo;
        c.attributes(repo);
        repo.write_file("a.txt", "base\n");
        // Gives folder d a tracked file, so the commit has the folder even in the cases that
        // commit no attributes file there.
        repo.write_file("d/keep.txt", "keep\n");
        repo.commit_all("base");
        c.after(repo);
        repo.write_file("a.txt", "changed\n");
        repo.write_file("d/b.bin", "data\n");
        auto handle = diff_test::open_repository(repo);
        // a.txt has no LFS attribute and stands first in the list, so code that worked path by
        // path would have reverted it before meeting d/b.bin. Its changed content afterwards shows
        // that the attributes were looked at before the first write.
        auto result = discard_changes(handle.get(), std::vector<std::string>{"a.txt", "d/b.bin"}, false);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), "An unexpected Git error occurred: Git LFS is not yet supported for discard operations.");
        EXPECT_EQ(repo.read_file("a.txt"), "changed\n");
        EXPECT_TRUE(fs::exists(repo.path() / "d/b.bin"));
    }
}

TEST(DiscardChanges, PathsFromThePageAreCheckedFirst) {
    test_support::TempRepo repo;
    repo.commit_file("a.txt", "base\n", "base");
    repo.write_file("a.txt", "changed\n");
    auto handle = diff_test::open_repository(repo);
    // The explicit length keeps the null byte inside the string; without it the literal would end
    // at the first letter.
    for (const std::string& bad : std::vector<std::string>{"../outside", "/etc/passwd", ".git/config", std::string("a\0b", 3), ""}) {
        SCOPED_TRACE(bad);
        // The valid a.txt goes first here too, so one bad path has to stop the whole list. A
        // refused call changes nothing, so the rounds can share one repository.
        auto result = discard_changes(handle.get(), std::vector<std::string>{"a.txt", bad}, false);
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(repo.read_file("a.txt"), "changed\n");
    }
}

TEST(DiscardChanges, UnbornBranchDeletesOnlyInsideTheWorkingTree) {
    test_support::TempRepo repo;
    test_support::TempDir outside;
    std::filesystem::create_directories(outside.path() / "d");
    {
        std::ofstream(outside.path() / "d" / "victim.txt") << "keep me\n";
    }
    repo.write_file("staged.txt", "s\n");
    repo.write_file("dir/a.txt", "a\n");
    repo.write_file("dir/b.txt", "b\n");
    // Staged before the links are made, so dir/inner-link is an untracked link inside a folder of
    // staged files.
    repo.git({"add", "staged.txt", "dir"});
    repo.write_file("untracked.txt", "u\n");
    repo.write_file("survivor.txt", "stay\n");
    fs::create_directory_symlink(outside.path() / "d", repo.path() / "link");
    // Removing dir has to delete this link itself; descending through it would delete victim.txt
    // outside.
    fs::create_directory_symlink(outside.path() / "d", repo.path() / "dir/inner-link");

    auto handle = diff_test::open_repository(repo);
    // link/victim.txt leads through a link out of the working tree and missing.txt does not exist.
    // Neither makes the call fail: the file outside is left alone and the other paths are still
    // discarded.
    auto result = discard_changes(handle.get(), std::vector<std::string>{"staged.txt", "dir", "untracked.txt",
                                                                         "link/victim.txt", "missing.txt"},
                                  false);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_FALSE(fs::exists(repo.path() / "staged.txt"));
    EXPECT_FALSE(fs::exists(repo.path() / "dir"));
    EXPECT_FALSE(fs::exists(repo.path() / "untracked.txt"));
    EXPECT_TRUE(fs::exists(repo.path() / "survivor.txt"));
    EXPECT_TRUE(fs::exists(outside.path() / "d" / "victim.txt"));
    EXPECT_EQ(repo.git({"ls-files", "--stage"}), "");
}

// A committed file replaced by a folder whose file is staged, then the folder removed: the
// staged file is in neither HEAD nor the working tree. Discarding ends as git's reset, checkout
// or restore of the same paths ends it, whole, with the index written.
TEST(DiscardChanges, StagedFileOfARemovedFolderEndsAsGit) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> paths;  // nothing: Discard All
        std::vector<std::string> git;
    };
    const std::vector<Case> cases = {
        {"all", std::nullopt, {"reset", "-q", "--hard"}},
        {"the file's path", std::vector<std::string>{"x"}, {"checkout", "HEAD", "--", "x"}},
        {"the staged file's path", std::vector<std::string>{"x/inner.txt"},
         {"restore", "--source=HEAD", "--staged", "--worktree", "--", "x/inner.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempRepo repo;
        repo.write_file("x", "committed x\n");
        repo.write_file("k.txt", "kept\n");
        repo.commit_all("base");
        // The add below records this as x leaving the index and x/inner.txt entering it, since the
        // index cannot hold a file and a folder of one name.
        repo.remove_file("x");
        repo.write_file("x/inner.txt", "in\n");
        repo.git({"add", "-A"});
        fs::remove_all(repo.path() / "x");
        // Taken after the state is prepared and before the discard, so git's command starts from
        // the same state on the twin.
        write_ops_test::Twin twin(repo);

        auto handle = diff_test::open_repository(repo);
        // Cleanup goes with Discard All only: without paths the last argument is true, to match
        // the twin's hard reset.
        auto result = discard_changes(handle.get(), c.paths, !c.paths);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        twin.repo().git(c.git);
        EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
        EXPECT_EQ(status_of(repo), status_of(twin.repo()));
        EXPECT_EQ(write_ops_test::worktree_listing(repo), write_ops_test::worktree_listing(twin.repo()));
        // A lock file left behind would make git's next write to the index fail.
        EXPECT_FALSE(fs::exists(repo.git_dir() / "index.lock"));
    }
}

}  // namespace
