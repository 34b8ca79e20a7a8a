// Tree entries whose names git refuses to write (its verify_path, NTFS protections on as by
// default), in trees built byte by byte: a switch to such a tree, and a Discard All onto it,
// refuse exactly where `git checkout` and `git reset --hard` refuse on a twin, and change nothing
// at all; where git writes, the result is git's.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../operations/commit_ops_test_support.hpp"
#include "../../operations/replay_test_support.hpp"
#include "git_logic/worktree/writer/tree_entry_names.hpp"

using namespace commit_ops_test;

namespace {

std::string raw_id(const std::string& hex) {
    std::string raw;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return raw;
}

// git's output for `input` on its standard input, without the line end.
std::string piped(const test_support::TempRepo& repo, const std::vector<std::string>& args, std::string_view input) {
    auto result = repo.git_result(args, input);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result.out;
}

// A tree object of the entries (mode, name, id) as given, written without any check.
std::string literal_tree(const test_support::TempRepo& repo,
                         const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
    std::string bytes;
    for (const auto& [mode, name, id] : entries) bytes += mode + " " + name + std::string(1, '\0') + raw_id(id);
    return piped(repo, {"hash-object", "--literally", "-t", "tree", "-w", "--stdin"}, bytes);
}

struct Case {
    const char* name;
    std::vector<std::string> entries;  // from the root tree down: each a name of one tree entry
    bool link = false;                  // the last one is a symbolic link, else a file
    bool git_writes = false;
};

// main: "top"; "other": "top" and the case's entries.
void hostile_branch(const test_support::TempRepo& repo, const Case& c) {
    repo.write_file("top", "t\n");
    repo.commit_all("base");
    const std::string blob = piped(repo, {"hash-object", "-w", "--stdin"}, "pwned\n");
    std::string id = blob;
    std::string mode = c.link ? "120000" : "100644";
    for (auto it = c.entries.rbegin(); it != c.entries.rend(); ++it) {
        const bool root = std::next(it) == c.entries.rend();
        std::vector<std::tuple<std::string, std::string, std::string>> entries{{mode, *it, id}};
        if (root) entries.emplace_back("100644", "top", repo.rev_parse("HEAD:top"));
        id = literal_tree(repo, entries);
        mode = "40000";
    }
    const std::string commit = repo.git({"commit-tree", id, "-p", "HEAD", "-m", "other"});
    repo.git({"branch", "other", commit});
}

const std::vector<Case> kCases{
    {"a name with a leading slash", {"/outside/x/PWN"}},
    {"..", {".."}},
    {".", {"."}},
    {".git in capitals, in a folder", {"a", ".GIT"}},
    {".Git as a folder", {".Git", "config"}},
    {"git~1", {"git~1"}},
    {"GIT~1 as a folder", {"GIT~1", "hooks"}},
    {".git with a trailing space", {".git "}},
    {".git with trailing dots", {"d", ".git..."}},
    {".git with a stream", {".git::$INDEX_ALLOCATION"}},
    {".git after a backslash", {"a\\.git"}},
    {".gitmodules as a link", {".gitmodules"}, true},
    {".GITMODULES with a dot and a space, as a link", {"d", ".GITMODULES. "}, true},
    {"gitmod~1 as a link", {"gitmod~1"}, true},
    {".gitmodules as a file", {".gitmodules"}, false, true},
    {".gitignore as a link", {".gitignore"}, true, true},
    {"an ordinary name", {"d", "ok.txt"}, false, true},
    {"git~2", {"git~2"}, false, true},
    {"...", {"..."}, false, true},
    // git's fsck calls it fullPathname, and git writes it at the path it spells.
    {"a name holding a slash", {"a/b"}, false, true},
    {"a name holding a slash, in a folder", {"d", "a/b"}, false, true},
};

// Runs `ours` and git (`theirs`, on a twin made after `prepare`) on each case's repository: both
// refuse or both write; a refusal changes nothing, a write ends as git's.
void expect_as_git(const std::function<void(const test_support::TempRepo&)>& prepare, const sc::RepositoryCommand& ours,
                   const std::vector<std::string>& theirs) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Harness h;
        hostile_branch(h.repo, c);
        prepare(h.repo);
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());
        write_ops_test::refresh_index(h.repo);
        const replay_test::RepoSnapshot before = replay_test::snapshot(h.repo);

        auto run = run_operation(h, ours);
        const auto git = twin.repo().git_result(theirs);
        ASSERT_EQ(git.exit_code == 0, c.git_writes) << git.err;
        ASSERT_EQ(run.result.has_value(), c.git_writes) << error_text(run.result);
        if (!c.git_writes) {
            EXPECT_NE(error_text(run.result).find("git refuses to write it, so nothing was changed"), std::string::npos)
                << error_text(run.result);
            replay_test::expect_unchanged(before, h.repo);
            continue;
        }
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
        EXPECT_EQ(replay_test::files_below(h.repo.path(), h.repo.git_dir()),
                  replay_test::files_below(twin.repo().path(), twin.repo().git_dir()));
    }
}

}  // namespace

TEST(TreeEntryNames, ASwitchRefusesWhereGitCheckoutDoes) {
    expect_as_git([](const test_support::TempRepo&) {}, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}},
                  {"checkout", "-q", "other"});
}

// HEAD moved onto the tree (`git reset --soft other`): a Discard All would write its entries.
TEST(TreeEntryNames, ADiscardRefusesWhereGitResetHardDoes) {
    expect_as_git([](const test_support::TempRepo& repo) { repo.git({"reset", "-q", "--soft", "other"}); },
                  rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}}, {"reset", "-q", "--hard"});
}

// The rule itself on names no tree comparison above reaches.
TEST(TreeEntryNames, TheRuleOnPathsOfEveryMode) {
    using git_logic::worktree::git_accepts_path;
    EXPECT_FALSE(git_accepts_path("", GIT_FILEMODE_BLOB));
    EXPECT_FALSE(git_accepts_path("a//b", GIT_FILEMODE_BLOB));
    EXPECT_FALSE(git_accepts_path("a/", GIT_FILEMODE_BLOB));
    EXPECT_FALSE(git_accepts_path("a/./b", GIT_FILEMODE_BLOB));
    EXPECT_FALSE(git_accepts_path("a/../b", GIT_FILEMODE_BLOB));
    EXPECT_FALSE(git_accepts_path("a/.gitmodules/b", GIT_FILEMODE_LINK));
    EXPECT_TRUE(git_accepts_path("a/.gitmodules/b", GIT_FILEMODE_BLOB));
    EXPECT_TRUE(git_accepts_path(".gitx", GIT_FILEMODE_BLOB));
    EXPECT_TRUE(git_accepts_path("a/git~1x", GIT_FILEMODE_BLOB));
    EXPECT_TRUE(git_accepts_path("a\\b", GIT_FILEMODE_BLOB));
}

// "deep" adds a file 10,000 folders down (built by git fast-import). A switch there is refused
// at once, before anything is written, with the bound git reads trees to.
TEST(TreeEntryNames, ATreeDeeperThanGitReadsIsRefused) {
    Harness h;
    h.repo.write_file("top", "t\n");
    h.repo.commit_all("base");
    std::string deep;
    for (int i = 0; i < 10000; ++i) deep += "d/";
    const std::string stream = "commit refs/heads/deep\ncommitter A <a@example.com> 0 +0000\ndata 4\ndeep\nfrom " +
                               h.repo.rev_parse("HEAD") + "\nM 100644 inline " + deep + "f\ndata 2\nx\n\n";
    ASSERT_EQ(h.repo.git_result({"fast-import", "--quiet"}, stream).exit_code, 0);
    write_ops_test::refresh_index(h.repo);
    const replay_test::RepoSnapshot before = replay_test::snapshot(h.repo);

    auto run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/deep")}});
    ASSERT_FALSE(run.result.has_value());
    EXPECT_NE(error_text(run.result).find("it lies 10000 folders deep, and git reads no tree nested deeper than 4096 "
                                          "(core.maxTreeDepth), so nothing was changed"),
              std::string::npos)
        << error_text(run.result);
    replay_test::expect_unchanged(before, h.repo);
}
