// Paths from the page that do not name one entry below the working-tree root ("", ".", "./",
// "sub/.", "..", ".git/x", an empty component) are refused with one clear error by every command
// that takes paths, before anything is touched, on a repository with commits and on one without.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commit_ops_test_support.hpp"
#include "git_logic/read_ops/diff_file.hpp"
#include "replay_test_support.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;
namespace rd = git_logic::read_ops;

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

}  // namespace

TEST(PagePathRefusal, EveryCommandRefusesPathsThatDoNotNameOneEntry) {
    const std::vector<std::string> paths{".", "./", "sub/.", "sub/./u.txt", "", "..", "../x", ".git/x", ".git",
                                         "sub//u.txt", "sub/"};
    const std::vector<PathCommand> commands{
        {"discard", [](const std::string& p) { return discard({p}); }},
        {"discard after a valid path", [](const std::string& p) { return discard({"notes.txt", p}); }},
        {"stage and commit", [](const std::string& p) { return commit_of(whole(p)); }},
        {"stage a deletion", [](const std::string& p) { return commit_of(deletion(p)); }},
        {"stage a rename from it", [](const std::string& p) { return commit_of(whole("notes.txt", p)); }},
    };
    for (const bool with_commits : {false, true}) {
        for (const std::string& path : paths) {
            for (const PathCommand& c : commands) {
                SCOPED_TRACE(std::string(c.name) + " of '" + path + "'" + (with_commits ? " with commits" : " unborn"));
                Harness h;
                make_repository(h.repo, with_commits);
                const auto before = replay_test::snapshot(h.repo);
                const auto git_dir_before = git_dir_files(h.repo);

                auto run = run_operation(h, c.command(path));
                ASSERT_FALSE(run.result) << "the command accepted '" << path << "'";
                EXPECT_NE(error_text(run.result).find("Invalid path '" + path + "'"), std::string::npos)
                    << error_text(run.result);
                replay_test::expect_unchanged(before, h.repo);
                EXPECT_EQ(git_dir_files(h.repo), git_dir_before);
            }
            // The diffs answer the same refusal.
            Harness h;
            make_repository(h.repo, with_commits);
            auto handle = write_ops_test::open_repo(h.repo.path());
            std::vector<rd::FileDiffRequest> requests{rd::file_diff_request::Workspace{path}};
            if (with_commits)
                requests.push_back(rd::file_diff_request::Historical{path, std::nullopt, object_id(h.repo.head())});
            for (const auto& request : requests) {
                auto diff = rd::compute_file_diff(handle.get(), request);
                ASSERT_FALSE(diff) << "a diff of '" << path << "'";
                EXPECT_NE(diff.error().display().find("Invalid path '" + path + "'"), std::string::npos)
                    << diff.error().display();
            }
        }
    }
}
