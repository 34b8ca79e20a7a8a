// Paths that lie beyond a symbolic link in the working tree: no operation reads, writes or
// commits anything outside the repository through such a link, as git refuses to.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commit_ops_test_support.hpp"
#include "git_logic/read_ops/diff_file.hpp"
#include "git_logic/write_ops/discard.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;

namespace {

// A folder outside the repository whose files the links point into.
struct Sentinel {
    test_support::TempDir dir{"stravel-outside"};
    Sentinel() {
        write("victim.txt", "SENTINEL victim\n");
        write("passwd", "SENTINEL secret\n");
    }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(dir.path() / name, std::ios::binary) << content;
    }
    // Names, contents and modification times of everything in the folder.
    std::string listing() const {
        std::string out;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            out += entry.path().lexically_relative(dir.path()).string();
            if (entry.is_regular_file()) {
                out += " " + write_ops_test::file_bytes(entry.path()) + " " +
                       std::to_string(fs::last_write_time(entry.path()).time_since_epoch().count());
            }
            out += "\n";
        }
        return out;
    }
};

// Tracked vdir/victim.txt, then vdir replaced by a link to the outside folder; an untracked link
// outlink to the same folder.
void link_folders_out(const test_support::TempRepo& repo, const Sentinel& outside) {
    repo.write_file("a.txt", "a\n");
    repo.write_file("vdir/victim.txt", "inside\n");
    repo.commit_all("base");
    fs::remove_all(repo.path() / "vdir");
    fs::create_directory_symlink(outside.dir.path(), repo.path() / "vdir");
    fs::create_directory_symlink(outside.dir.path(), repo.path() / "outlink");
}

rc::StageAndCommit commit_of(sc::FileModificationIntent intent) {
    return rc::StageAndCommit{{sc::CommitMessage{"Commit title", std::nullopt}, {std::move(intent)}}};
}
sc::RepositoryCommand discard_specific(std::string path) {
    return rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::Specific{{std::move(path)}}}};
}
sc::FileModificationIntent chosen_line(std::string path) {
    return from_source(std::move(path), source::FromPartialStage{{sc::StagedLineInfo{2, 0, 1}}});
}

// What git shows of the repository after the same step.
std::string git_view(const test_support::TempRepo& repo) {
    return repo.git({"ls-files", "-s"}) + "\n" + repo.status_porcelain() + "\nHEAD " + repo.rev_parse("HEAD") +
           "\nvdir " + (fs::is_symlink(repo.path() / "vdir") ? "link" : fs::is_directory(repo.path() / "vdir") ? "folder" : "none");
}

}  // namespace

// Writes: discard restores the path as `git checkout -- <path>` does (the link gives way to a
// real folder), a path HEAD does not hold is left alone, and staging is refused with git's
// words; in every case the outside folder is untouched.
TEST(SymlinkedFolder, WritesNeverGoThroughALinkedFolder) {
    struct Case {
        const char* name;
        sc::RepositoryCommand command;
        std::optional<std::string> error;                               // nullopt: completes
        std::function<void(const test_support::TempRepo&)> git_does;  // on the twin, for a completed run
    };
    const std::string beyond = "pathspec 'outlink/passwd' is beyond a symbolic link";
    const std::vector<Case> cases{
        {"discard the tracked path", discard_specific("vdir/victim.txt"), std::nullopt,
         [](const auto& twin) { twin.git({"checkout", "--", "vdir/victim.txt"}); }},
        {"discard everything", rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}}, std::nullopt,
         [](const auto& twin) {
             twin.git({"checkout", "--", "vdir/victim.txt"});
             twin.git({"clean", "-q", "-fd"});
         }},
        {"discard a path HEAD lacks", discard_specific("outlink/passwd"), std::nullopt, [](const auto&) {}},
        {"stage an outside file", commit_of(whole("outlink/passwd")), beyond, nullptr},
        {"stage a tracked path through the link", commit_of(whole("vdir/victim.txt")),
         "pathspec 'vdir/victim.txt' is beyond a symbolic link", nullptr},
        {"stage chosen lines through the link", commit_of(chosen_line("vdir/victim.txt")),
         "pathspec 'vdir/victim.txt' is beyond a symbolic link", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sentinel outside;
        Harness h;
        link_folders_out(h.repo, outside);
        const std::string outside_before = outside.listing();
        const std::string before = repository_snapshot(h.repo);
        Twin twin(h.repo);

        auto run = run_operation(h, c.command);
        EXPECT_EQ(outside.listing(), outside_before);
        if (c.error) {
            EXPECT_EQ(run.result, Result<RunOutcome>(std::unexpected(sc::BackendError::generic(*c.error))));
            EXPECT_EQ(repository_snapshot(h.repo), before);
            EXPECT_EQ(twin.repo().git_result({"add", "--", "outlink/passwd"}).exit_code, 128);
        } else {
            EXPECT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
            c.git_does(twin.repo());
            EXPECT_EQ(git_view(h.repo), git_view(twin.repo()));
            if (fs::is_directory(fs::symlink_status(h.repo.path() / "vdir")))
                EXPECT_EQ(h.repo.read_file("vdir/victim.txt"), "inside\n");
        }
    }
}

// Discarding on an unborn branch deletes listed paths; one beyond a link is not in the working
// tree and the file it would name outside stays.
TEST(SymlinkedFolder, UnbornDiscardDeletesNothingOutside) {
    Sentinel outside;
    test_support::TempRepo repo;
    repo.write_file("new.txt", "new\n");
    repo.git({"add", "new.txt"});
    fs::create_directory_symlink(outside.dir.path(), repo.path() / "outlink");
    const std::string outside_before = outside.listing();
    auto handle = write_ops_test::open_repo(repo.path());
    auto done = git_logic::write_ops::discard_changes(
        handle.get(), std::vector<std::string>{"outlink/passwd", "outlink", "new.txt"}, false);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(outside.listing(), outside_before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo.path() / "outlink")));
    EXPECT_FALSE(fs::exists(repo.path() / "new.txt"));
}

// Reads: the working-tree diff of a tracked path beyond a link shows it deleted, as `git diff`
// does, and never shows the outside file's content; a path git does not know at all is refused
// as any unknown path is.
TEST(SymlinkedFolder, WorkspaceDiffShowsAPathBeyondALinkAsDeleted) {
    Sentinel outside;
    test_support::TempRepo repo;
    link_folders_out(repo, outside);
    auto handle = write_ops_test::open_repo(repo.path());
    EXPECT_FALSE(git_logic::read_ops::compute_file_diff(handle.get(),
                                                        git_logic::read_ops::file_diff_request::Workspace{"outlink/passwd"})
                     .has_value());
    for (const std::string path : {"vdir/victim.txt"}) {
        SCOPED_TRACE(path);
        auto diff = git_logic::read_ops::compute_file_diff(handle.get(), git_logic::read_ops::file_diff_request::Workspace{path});
        ASSERT_TRUE(diff.has_value()) << diff.error().display();
        const auto* text = std::get_if<git_logic::read_ops::file_diff::Text>(&*diff);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->diff.text.find("SENTINEL"), std::string::npos);
        EXPECT_EQ(text->diff.total_additions, 0u);
        const std::string git_diff = repo.git({"diff", "--numstat", "--", path});
        EXPECT_EQ(std::to_string(text->diff.total_additions) + "\t" + std::to_string(text->diff.total_deletions),
                  git_diff.empty() ? "0\t0" : git_diff.substr(0, git_diff.find('\t', git_diff.find('\t') + 1)));
    }
}
