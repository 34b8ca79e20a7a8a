// Paths from the page that do not name one entry below the working-tree root ("", ".", "./",
// "sub/.", "..", ".git/x", an empty component), or that lie inside a nested repository, are
// refused with one clear error by every command that takes paths, before anything is touched, on
// a repository with commits and on one without.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commit_ops_test_support.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "replay_test_support.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;

namespace {

// Untracked notes.txt and sub/u.txt, staged src/main.c; with commits also a modified a.txt and
// a tracked sub/t.txt.
void make_repository(const test_support::TempRepo& repo, bool with_commits) {
    if (with_commits) {
        repo.write_file("a.txt", "a\n");
        repo.write_file("sub/t.txt", "t\n");
        repo.commit_all("base");
        repo.write_file("a.txt", "changed\n");
    }
    repo.write_file("notes.txt", "p\n");
    repo.write_file("sub/u.txt", "u\n");
    repo.write_file("src/main.c", "c\n");
    repo.git({"add", "src/main.c"});
}

struct PathCommand {
    const char* name;
    std::function<sc::RepositoryCommand(const std::string& path)> command;
};

sc::RepositoryCommand discard(std::vector<std::string> paths) {
    return rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::Specific{std::move(paths)}}};
}
sc::RepositoryCommand commit_of(sc::FileModificationIntent intent) {
    return rc::StageAndCommit{{sc::CommitMessage{"Commit title", std::nullopt}, {std::move(intent)}}};
}

// The Git directory as a refused command must leave it: every file but the objects (a command
// may write an object before it reads its paths; git does as much) and the sample hooks.
std::map<std::string, std::string> git_dir_files(const test_support::TempRepo& repo) {
    auto files = replay_test::files_below(repo.git_dir());
    std::erase_if(files, [](const auto& entry) {
        return entry.first.starts_with("objects/") || entry.first.starts_with("hooks/");
    });
    return files;
}

// Every command that takes paths of the working tree.
std::vector<PathCommand> path_commands() {
    return {
        {"discard", [](const std::string& p) { return discard({p}); }},
        {"discard after a valid path", [](const std::string& p) { return discard({"notes.txt", p}); }},
        {"stage and commit", [](const std::string& p) { return commit_of(whole(p)); }},
        {"stage a deletion", [](const std::string& p) { return commit_of(deletion(p)); }},
        {"stage a rename from it", [](const std::string& p) { return commit_of(whole("notes.txt", p)); }},
        {"stage chosen lines",
         [](const std::string& p) {
             return commit_of(from_source(p, source::FromPartialStage{{sc::StagedLineInfo{0, 0, 1}}}));
         }},
    };
}

}  // namespace

// A refusal changes nothing, so every refusal of a repository runs on the same one and is
// compared with the state it had before the first.
TEST(PagePathRefusal, EveryCommandRefusesPathsThatDoNotNameOneEntry) {
    const std::vector<std::string> paths{".", "./", "sub/.", "sub/./u.txt", "", "..", "../x", ".git/x", ".git",
                                         "sub//u.txt", "sub/"};
    const std::vector<PathCommand> commands = path_commands();
    for (const bool with_commits : {false, true}) {
        Harness h;
        make_repository(h.repo, with_commits);
        const auto before = replay_test::snapshot(h.repo);
        const auto git_dir_before = git_dir_files(h.repo);
        auto handle = write_ops_test::open_repo(h.repo.path());
        for (const std::string& path : paths) {
            for (const PathCommand& c : commands) {
                SCOPED_TRACE(std::string(c.name) + " of '" + path + "'" + (with_commits ? " with commits" : " unborn"));
                auto run = run_operation(h, c.command(path));
                ASSERT_FALSE(run.result) << "the command accepted '" << path << "'";
                EXPECT_NE(error_text(run.result).find("Invalid path '" + path + "'"), std::string::npos)
                    << error_text(run.result);
                replay_test::expect_unchanged(before, h.repo);
                EXPECT_EQ(git_dir_files(h.repo), git_dir_before);
            }
            // The diffs answer the same refusal.
            std::vector<git_logic::diff::FileDiffRequest> requests{git_logic::diff::file_diff_request::Workspace{path}};
            if (with_commits)
                requests.push_back(git_logic::diff::file_diff_request::Historical{path, std::nullopt, object_id(h.repo.head())});
            for (const auto& request : requests) {
                SCOPED_TRACE("a diff of '" + path + "'" + (with_commits ? " with commits" : " unborn"));
                auto diff = git_logic::diff::compute_file_diff(handle.get(), request);
                ASSERT_FALSE(diff) << "a diff of '" << path << "'";
                EXPECT_NE(diff.error().display().find("Invalid path '" + path + "'"), std::string::npos)
                    << diff.error().display();
            }
        }
    }
}

// A path inside a nested repository (an untracked folder with a ".git" of its own) names that
// repository's file, not one of ours: every command that takes paths refuses it before anything
// changes, as git answers "did not match any file(s) known to git", and the nested repository's
// committed and untracked files stay.
TEST(PagePathRefusal, EveryCommandRefusesPathsInsideANestedRepository) {
    for (const bool with_commits : {false, true}) {
        // One repository for every path: a refusal changes nothing.
        Harness h;
        make_repository(h.repo, with_commits);
        for (const std::string repo_path : {"nest", "sub/inner"}) {
            h.repo.git({"init", "-q", (h.repo.path() / repo_path).string()});
            const auto inner = test_support::TempRepo::at(h.repo.path() / repo_path);
            inner.commit_file("n.txt", "nested\n", "nested");
            inner.write_file("deeper/m.txt", "m\n");
            inner.write_file("i.txt", "i\n");
        }
        for (const std::string path : {"nest/n.txt", "nest/deeper/m.txt", "sub/inner/i.txt"}) {
            const std::string nested = path.starts_with("sub/") ? "sub/inner" : "nest";
            const auto before = replay_test::snapshot(h.repo);
            const auto git_dir_before = git_dir_files(h.repo);
            for (const PathCommand& c : path_commands()) {
                SCOPED_TRACE(std::string(c.name) + " of '" + path + "'" + (with_commits ? " with commits" : " unborn"));
                auto run = run_operation(h, c.command(path));
                ASSERT_FALSE(run.result) << "the command accepted '" << path << "'";
                EXPECT_EQ(generic_text(run.result),
                          "Invalid path '" + path + "': it lies inside the nested repository '" + nested +
                              "' and matches no file known to this repository");
                replay_test::expect_unchanged(before, h.repo);
                EXPECT_EQ(git_dir_files(h.repo), git_dir_before);
            }
            SCOPED_TRACE(path + (with_commits ? " with commits" : " unborn"));
            // git's answer on the same repository: `git add` passes over the nested repository's
            // file without staging it, and a restore does not know it.
            h.repo.git_result({"add", "--", path});
            EXPECT_EQ(h.repo.git({"ls-files", "--", path}), "");
            if (with_commits) {
                const auto git = h.repo.git_result({"checkout", "HEAD", "--", path});
                EXPECT_NE(git.err.find("did not match any file(s) known to git"), std::string::npos) << git.err;
            }
            // The working-tree diff answers the same refusal.
            auto handle = write_ops_test::open_repo(h.repo.path());
            auto diff = git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Workspace{path});
            ASSERT_FALSE(diff) << "a diff of '" << path << "'";
            EXPECT_NE(diff.error().display().find("nested repository"), std::string::npos) << diff.error().display();
        }
    }
}

// Continuing a cherry-pick paused on disk with a resolution that names a nested repository's file
// is refused the same way: no commit takes the nested repository's file.
TEST(PagePathRefusal, ContinueRefusesAPathInsideANestedRepository) {
    Harness h;
    h.repo.write_file("a.txt", "base\n");
    h.repo.commit_all("base");
    h.repo.branch("side");
    h.repo.commit_file("a.txt", "main\n", "main");
    h.repo.checkout("side");
    const std::string pick = h.repo.commit_file("a.txt", "side\n", "side");
    h.repo.checkout("main");
    std::optional<std::string> refusal;
    auto run = replay_test::run_command(
        h.repo, replay_test::cherry_pick({pick}, "refs/heads/main"),
        [&](const auto&, int i) -> std::optional<sc::UserAction> {
            if (i == 0) return sc::user_action::CheckoutConflictToDisk{};
            if (i > 1) return std::nullopt;
            h.repo.git({"init", "-q", (h.repo.path() / "nest").string()});
            test_support::TempRepo::at(h.repo.path() / "nest").commit_file("n.txt", "nested\n", "nested");
            h.repo.write_file("a.txt", "resolved\n");
            return sc::user_action::ContinueAfterInternalDiskResolution{{whole("a.txt"), whole("nest/n.txt")},
                                                                        {"side", std::nullopt}};
        });
    const std::string error = run.result ? std::string() : run.result.error().display();
    EXPECT_NE(error.find("Invalid path 'nest/n.txt': it lies inside the nested repository 'nest'"), std::string::npos)
        << error;
    EXPECT_EQ(h.repo.git({"rev-list", "--all", "--objects"}).find("nest/n.txt"), std::string::npos);
}

// A folder whose ".git" is no repository (a "gitdir:" file naming a folder that is gone, an
// empty ".git" folder) is an ordinary folder, as git sees it: its files are staged and
// committed, and a discard removes them with the folder, as `git add`, `git commit` and
// `git clean -d` do on a twin.
TEST(PagePathRefusal, AFolderWhoseGitIsNoRepositoryIsOrdinary) {
    struct NotARepository {
        const char* name;
        std::function<void(const test_support::TempRepo&)> make;
    };
    const std::vector<NotARepository> dot_gits = {
        {"a gitdir file naming nothing", [](const test_support::TempRepo& r) { r.write_file("x/.git", "gitdir: /nonexistent\n"); }},
        {"an empty .git folder", [](const test_support::TempRepo& r) { fs::create_directories(r.path() / "x/.git"); }},
    };
    struct Action {
        const char* name;
        sc::RepositoryCommand command;
        std::vector<std::vector<std::string>> git;
    };
    const std::vector<Action> actions = {
        {"stage and commit", commit_of(whole("x/a.txt")),
         {{"add", "--", "x/a.txt"}, {"commit", "-q", "-m", "Commit title"}}},
        {"discard the folder", discard({"x"}), {{"clean", "-q", "-f", "-d", "--", "x"}}},
        {"discard its file", discard({"x/a.txt"}), {{"clean", "-q", "-f", "--", "x/a.txt"}}},
        {"discard all", rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}},
         {{"reset", "-q", "--hard"}, {"clean", "-q", "-f", "-d"}}},
    };
    for (const auto& dot_git : dot_gits) {
        for (const auto& action : actions) {
            SCOPED_TRACE(std::string(action.name) + ", " + dot_git.name);
            Harness h;
            h.repo.write_file("k.txt", "k\n");
            h.repo.commit_all("base");
            h.repo.write_file("x/a.txt", "a\n");
            dot_git.make(h.repo);
            write_ops_test::Twin twin(h.repo);

            auto run = run_operation(h, action.command);
            EXPECT_TRUE(run.result) << error_text(run.result);
            for (const auto& args : action.git) twin.repo().git(args);
            EXPECT_EQ(h.repo.git({"ls-tree", "-r", "HEAD"}), twin.repo().git({"ls-tree", "-r", "HEAD"}));
            EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
            EXPECT_EQ(replay_test::files_below(h.repo.path(), h.repo.git_dir()),
                      replay_test::files_below(twin.repo().path(), twin.repo().git_dir()));
        }
    }
}
