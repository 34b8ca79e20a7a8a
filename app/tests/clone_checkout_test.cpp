// The files of a clone: written by our own writer after the fetch, as a switch writes them, and
// compared with `git clone` of the same repository over file://. Hostile trees built by hand
// (a link standing where a folder of the tree goes, pointing outside or at ".git") write nothing
// outside the new working tree; a smudge filter of the global configuration runs, as git runs it.
#include <gtest/gtest.h>

#include <git2.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/state_management/clone_lifecycle.hpp"
#include "git_logic/operations/clone.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/worktree/writer/top_name_look_ahead.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace sm = app::state_management;
namespace ts = test_support;

namespace {

// libgit2's global configuration is the folder `home` for as long as this lives; the other levels
// are empty (nothing of the user's own configuration reaches the clone).
class ScopedGlobalConfig {
public:
    explicit ScopedGlobalConfig(const fs::path& home) {
        git_logic::repository::ensure_libgit2();
        for (int level : kLevels) {
            git_buf buf{};
            git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buf);
            saved_[level] = buf.ptr != nullptr ? std::string(buf.ptr) : std::string();
            git_buf_dispose(&buf);
            const std::string path = level == GIT_CONFIG_LEVEL_GLOBAL ? home.string() : empty_.path().string();
            git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, path.c_str());
        }
    }
    ~ScopedGlobalConfig() {
        for (const auto& [level, path] : saved_) git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, path.c_str());
    }

private:
    static constexpr int kLevels[] = {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                                      GIT_CONFIG_LEVEL_PROGRAMDATA};
    ts::TempDir empty_{"stravel-noconfig"};
    std::map<int, std::string> saved_;
};

// Our clone of `url` into `target`, with the global configuration of `home` (none by default):
// the error text, or "" on success.
std::string clone_ours(const std::string& url, const fs::path& target, const fs::path& home = {}) {
    const ts::TempDir no_home("stravel-nohome");
    const ScopedGlobalConfig global(home.empty() ? no_home.path() : home);
    sm::CloneRequest request{url, target.string(), {}, {}};
    auto cloned = sm::clone_repository_blocking(request, [](const sm::CloneStep&) {});
    return cloned ? std::string() : cloned.error().display();
}

// `git clone` of `url` into `target` with `global` as its global configuration; its exit code.
int clone_git(const std::string& url, const fs::path& target, const std::string& global = "/dev/null") {
    auto options = ts::git_options(target.parent_path());
    options.env["GIT_CONFIG_GLOBAL"] = global;
    return ts::run_process({"git", "clone", "-q", url, target.string()}, options).exit_code;
}

// Every entry below `root` but the Git directory: its kind, mode bits that git keeps, and content
// (a link's target), by path.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = fs::relative(it->path(), root);
        if (rel == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        const auto status = it->symlink_status();
        std::string what;
        if (fs::is_symlink(status)) {
            what = "link " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            what = "folder";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            const bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            what = std::string(exec ? "exec " : "file ") + std::string(std::istreambuf_iterator<char>(in), {});
        }
        out[rel.string()] = what;
    }
    return out;
}

// git's output for `input`, trimmed.
std::string piped(const ts::TempRepo& repo, const std::vector<std::string>& args, std::string_view input) {
    auto r = repo.git_result(args, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

// A tree of the lines given (`git mktree` input: "<mode> <type> <id>\t<name>"), kept as given.
std::string mktree(const ts::TempRepo& repo, const std::string& lines) { return piped(repo, {"mktree"}, lines); }

constexpr const char* kSubmoduleCommit = "1111111111111111111111111111111111111111";

std::string gitlink_tree(const ts::TempRepo& repo, const std::string& name) {
    return mktree(repo, std::string("160000 commit ") + kSubmoduleCommit + "\t" + name + "\n");
}

// main: one commit of `tree`.
void commit_tree(const ts::TempRepo& repo, const std::string& tree) {
    const std::string commit = repo.git({"commit-tree", tree, "-m", "hostile"});
    repo.git({"update-ref", "refs/heads/main", commit});
}

}  // namespace

// Two entries "a" in one tree: a link, and a folder holding gitlinks. git writes the folder (the
// link gives way) and nothing where the link points; so do we, and both end with the same files
// and the same index.
TEST(CloneCheckout, ALinkWhereTheTreeHasAFolderWritesNothingWhereItPoints) {
    struct Case {
        const char* name;
        std::string link_target;  // "" : a folder outside, made by the test
        std::vector<std::string> folders;  // below "a": each a folder holding the gitlink "x"
        std::vector<std::string> never;    // paths in the clone's Git directory that must not appear
    };
    const std::vector<Case> cases{
        {"a link to a folder outside", "", {"escaped"}, {}},
        {"a link to .git", ".git", {"modules", "hooks"}, {"modules", "hooks/x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ts::TempDir base("stravel-clone-hostile");
        const fs::path outside = base.path() / "outside";
        fs::create_directory(outside);
        ts::TempRepo source;
        const std::string target = c.link_target.empty() ? outside.string() : c.link_target;
        const std::string link = piped(source, {"hash-object", "-w", "--stdin"}, target);
        std::string inner_lines;
        for (const std::string& folder : c.folders)
            inner_lines += "040000 tree " + gitlink_tree(source, "x") + "\t" + folder + "\n";
        const std::string inner = mktree(source, inner_lines);
        commit_tree(source, mktree(source, "120000 blob " + link + "\ta\n040000 tree " + inner + "\ta\n"));

        const std::string url = "file://" + source.path().string();
        const fs::path ours = base.path() / "ours";
        const fs::path theirs = base.path() / "theirs";
        ASSERT_EQ(clone_git(url, theirs), 0);
        const std::string error = clone_ours(url, ours);

        EXPECT_EQ(ts::paths_below(outside), std::vector<std::string>{});
        for (const std::string& path : c.never) EXPECT_FALSE(fs::exists(fs::symlink_status(ours / ".git" / path))) << path;
        ASSERT_EQ(error, "");
        const ts::TempRepo ours_repo = ts::TempRepo::at(ours);
        const ts::TempRepo theirs_repo = ts::TempRepo::at(theirs);
        EXPECT_EQ(tree_of(ours), tree_of(theirs));
        EXPECT_EQ(ours_repo.git({"ls-files", "-s"}), theirs_repo.git({"ls-files", "-s"}));
        EXPECT_EQ(ours_repo.status_porcelain(), theirs_repo.status_porcelain());
    }
}

// A clone of an ordinary repository ends as git's: the same files, modes and links, the same
// index, with stat data that need no refresh (`git diff-files` reads the index as it stands).
TEST(CloneCheckout, AnOrdinaryCloneEndsAsGitsClone) {
    ts::TempDir base("stravel-clone-plain");
    ts::TempRepo source;
    source.write_file("README", "read me\n");
    source.write_file("src/deep/er/main.c", "int main() { return 0; }\n");
    source.write_file("bin/run.sh", "#!/bin/sh\necho run\n", true);
    source.write_file("docs/a.txt", "a\n");
    source.write_symlink("docs/link", "a.txt");
    source.write_symlink("dangling", "nowhere/at/all");
    source.commit_all("first");
    source.write_file("docs/b.txt", "b\n");
    source.commit_all("second");
    // A submodule's gitlink: its empty folder, as git leaves it without --recurse-submodules.
    source.git({"update-index", "--add", "--cacheinfo", std::string("160000,") + kSubmoduleCommit + ",vendor/lib"});
    source.git({"commit", "-q", "-m", "gitlink"});

    const std::string url = "file://" + source.path().string();
    const fs::path ours = base.path() / "ours";
    const fs::path theirs = base.path() / "theirs";
    ASSERT_EQ(clone_git(url, theirs), 0);
    ASSERT_EQ(clone_ours(url, ours), "");
    const ts::TempRepo ours_repo = ts::TempRepo::at(ours);
    const ts::TempRepo theirs_repo = ts::TempRepo::at(theirs);
    EXPECT_EQ(tree_of(ours), tree_of(theirs));
    EXPECT_EQ(ours_repo.git({"diff-files", "--name-status"}), "");
    EXPECT_EQ(ours_repo.git({"ls-files", "-s"}), theirs_repo.git({"ls-files", "-s"}));
    EXPECT_EQ(ours_repo.status_porcelain(), "");
    EXPECT_EQ(ours_repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
}

// A tree wide enough to have its top names looked up ahead (6,000 files and a folder at the top):
// the look-ups run while the clone checks the new references (every name is looked up while the
// clone is held in that phase), and the clone ends as git's: the same files and the same index.
TEST(CloneCheckout, AWideTreeIsLookedUpWhileTheReferencesAreCheckedAndEndsAsGitsClone) {
    ts::TempDir base("stravel-clone-wide");
    ts::TempRepo source;
    const std::string blob = piped(source, {"hash-object", "-w", "--stdin"}, "top\n");
    const std::string other = piped(source, {"hash-object", "-w", "--stdin"}, "#!/bin/sh\n");
    const std::string sub = mktree(source, "100644 blob " + blob + "\tinner\n");
    constexpr int kFiles = 6000;
    std::string lines;
    for (int i = 0; i < kFiles; ++i) lines += "100644 blob " + blob + "\tt" + std::to_string(i) + "\n";
    lines += "100755 blob " + other + "\trun.sh\n040000 tree " + sub + "\tsub\n";
    commit_tree(source, mktree(source, lines));
    source.git({"symbolic-ref", "HEAD", "refs/heads/main"});

    std::mutex mutex;
    std::set<std::string> seen;
    git_logic::worktree::top_name_look_ahead_test_hook() = [&](std::string_view name) {
        const std::lock_guard lock(mutex);
        seen.emplace(name);
    };
    std::atomic<bool> all_seen_in_check{false};
    git_logic::operations::clone_test_hooks().at_phase = [&](git_logic::operations::ClonePhase phase,
                                                             const git_logic::operations::CancellationFlag&) {
        if (phase != git_logic::operations::ClonePhase::Connectivity) return;
        // Held here until every name was looked up: only look-ups begun before the check end.
        all_seen_in_check = ts::eventually(
            [&] {
                const std::lock_guard lock(mutex);
                return seen.size() == kFiles + 2;
            },
            std::chrono::seconds(60));
    };
    const std::string url = "file://" + source.path().string();
    const fs::path ours = base.path() / "ours";
    const fs::path theirs = base.path() / "theirs";
    const std::string cloned = clone_ours(url, ours);
    git_logic::operations::clone_test_hooks().at_phase = nullptr;
    git_logic::worktree::top_name_look_ahead_test_hook() = nullptr;
    ASSERT_EQ(cloned, "");
    EXPECT_TRUE(all_seen_in_check.load()) << "the top names were not looked up during the connectivity check";
    ASSERT_EQ(clone_git(url, theirs), 0);
    const ts::TempRepo ours_repo = ts::TempRepo::at(ours);
    const ts::TempRepo theirs_repo = ts::TempRepo::at(theirs);
    EXPECT_EQ(tree_of(ours), tree_of(theirs));
    EXPECT_EQ(ours_repo.git({"ls-files", "-s"}), theirs_repo.git({"ls-files", "-s"}));
    EXPECT_EQ(ours_repo.git({"diff-files", "--name-status"}), "");
    EXPECT_EQ(ours_repo.status_porcelain(), "");
}

// A smudge filter of the global configuration runs at clone, as git runs it, with the tree's own
// attributes; the files it does not name are written as they are.
TEST(CloneCheckout, ASmudgeFilterOfTheGlobalConfigurationRuns) {
    ts::TempDir base("stravel-clone-smudge");
    const fs::path home = base.path() / "home";
    fs::create_directory(home);
    std::ofstream(home / ".gitconfig") << "[filter \"upper\"]\n\tsmudge = tr a-z A-Z\n\tclean = tr A-Z a-z\n";
    ts::TempRepo source;
    source.write_file(".gitattributes", "*.up filter=upper\n");
    source.write_file("shout.up", "hello there\n");
    source.write_file("plain.txt", "hello there\n");
    source.commit_all("filtered");

    const std::string url = "file://" + source.path().string();
    const fs::path ours = base.path() / "ours";
    const fs::path theirs = base.path() / "theirs";
    ASSERT_EQ(clone_git(url, theirs, (home / ".gitconfig").string()), 0);
    ASSERT_EQ(clone_ours(url, ours, home), "");
    const auto written = tree_of(ours);
    EXPECT_EQ(written.at("shout.up"), "file HELLO THERE\n");
    EXPECT_EQ(written, tree_of(theirs));
}

// A tree holding a name git refuses to write fails the clone before any file lands, as git's
// checkout fails; a folder that was there before is left as empty as it was.
TEST(CloneCheckout, ANameGitRefusesFailsTheCloneAndLeavesTheFolderEmpty) {
    ts::TempDir base("stravel-clone-refused");
    ts::TempRepo source;
    const std::string blob = piped(source, {"hash-object", "-w", "--stdin"}, "pwned\n");
    const std::string inner = mktree(source, "100644 blob " + blob + "\tconfig\n");
    commit_tree(source, mktree(source, "100644 blob " + blob + "\tfirst\n040000 tree " + inner + "\t.GIT\n"));

    const std::string url = "file://" + source.path().string();
    const fs::path theirs = base.path() / "theirs";
    EXPECT_NE(clone_git(url, theirs), 0);
    const fs::path ours = base.path() / "ours";
    fs::create_directory(ours);
    const std::string error = clone_ours(url, ours);
    EXPECT_NE(error.find("Invalid path '.GIT/config': git refuses to write it"), std::string::npos) << error;
    EXPECT_EQ(ts::paths_below(ours), std::vector<std::string>{});
}
