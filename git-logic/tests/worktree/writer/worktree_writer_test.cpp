// Every write of the working tree replaces what stands at a path and never writes through it: a
// hard link to a file outside the repository (a `cp -al` snapshot), two tracked files sharing one
// inode, a link swapped in while the write runs, a link below a nested repository. The file
// outside keeps its content, and the written file is a file of its own (link count 1).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../../operations/commit_ops_test_support.hpp"
#include "../../operations/replay_test_support.hpp"
#include "../../read_ops_test_util.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;

namespace {

// A folder beside the repository (the same file system, so that hard links can reach it).
struct Outside {
    test_support::TempDir dir{"stravel-outside"};
    fs::path file(const std::string& name) const { return dir.path() / name; }
    std::string read(const std::string& name) const { return write_ops_test::file_bytes(file(name)); }
};

nlink_t link_count(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

sc::RepositoryCommand discard(std::vector<std::string> paths) {
    return rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::Specific{std::move(paths)}}};
}
sc::RepositoryCommand discard_all() { return rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}}; }

// f.txt, a.txt and b.txt on main; "other" changes f.txt and a.txt; "behind" is main's parent,
// so that main can be fast-forwarded... from "behind" to main.
struct Histories {
    std::string other;
};
Histories base_and_other(const test_support::TempRepo& repo) {
    repo.write_file("f.txt", "f base\n");
    repo.write_file("a.txt", "shared\n");
    repo.write_file("b.txt", "shared\n");
    repo.commit_all("base");
    repo.branch("other");
    repo.checkout("other");
    repo.write_file("f.txt", "f other\n");
    repo.write_file("a.txt", "a other\n");
    const std::string other = repo.commit_all("other");
    repo.checkout("main");
    return {other};
}

}  // namespace

// A hard link from outside the repository to f.txt, and b.txt sharing a.txt's inode: every write
// that changes f.txt or a.txt (switch, fast-forward, cherry-pick onto the checked-out branch,
// discard of a path, of everything, an abort) leaves the outside file as it was, ends as git ends
// (its own writes unlink first: b.txt keeps its content and shows as changed where git shows it),
// and leaves each written file a file of its own.
TEST(WorktreeWriter, HardLinkedFilesAreReplacedNeverWrittenThrough) {
    struct Case {
        const char* name;
        // Brings the repository to the write (after the shared inode is made), and returns it.
        std::function<sc::RepositoryCommand(Harness&, const Histories&)> arrange;
        std::vector<std::vector<std::string>> git_does;  // on the twin
    };
    const std::vector<Case> cases{
        {"switch", [](Harness&, const Histories&) -> sc::RepositoryCommand {
             return rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}};
         }, {{"switch", "-q", "other"}}},
        {"fast-forward", [](Harness&, const Histories&) -> sc::RepositoryCommand {
             return rc::FastForwardBranch{{sc::BranchRef("refs/heads/main"), sc::BranchRef("refs/heads/other")}};
         }, {{"merge", "-q", "--ff-only", "other"}}},
        {"cherry-pick onto the checked-out branch", [](Harness&, const Histories& hist) {
             return replay_test::cherry_pick({hist.other}, "refs/heads/main");
         }, {{"cherry-pick", "other"}}},
        {"discard the files", [](Harness& h, const Histories&) {
             h.repo.write_file("f.txt", "f edited\n");
             h.repo.write_file("a.txt", "a edited\n");
             return discard({"f.txt", "a.txt"});
         }, {{"checkout", "-q", "HEAD", "--", "f.txt", "a.txt"}}},
        {"discard everything", [](Harness& h, const Histories&) {
             h.repo.write_file("f.txt", "f edited\n");
             h.repo.write_file("a.txt", "a edited\n");
             return discard_all();
         }, {{"reset", "-q", "--hard"}}},
        {"abort a cherry-pick", [](Harness& h, const Histories& hist) -> sc::RepositoryCommand {
             h.repo.commit_file("f.txt", "f main\n", "main");
             EXPECT_NE(h.repo.git_result({"cherry-pick", hist.other}).exit_code, 0);
             return rc::AbortExternalOperation{};
         }, {{"cherry-pick", "--abort"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outside outside;
        Harness h;
        const Histories hist = base_and_other(h.repo);
        // b.txt becomes a.txt's other name (same content: nothing to commit).
        fs::remove(h.repo.path() / "b.txt");
        fs::create_hard_link(h.repo.path() / "a.txt", h.repo.path() / "b.txt");
        const sc::RepositoryCommand command = c.arrange(h, hist);
        // The snapshot's other name, taken just before the write.
        fs::create_hard_link(h.repo.path() / "f.txt", outside.file("backup.txt"));
        const std::string outside_before = outside.read("backup.txt");
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());

        auto run = run_operation(h, command);
        EXPECT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        EXPECT_EQ(outside.read("backup.txt"), outside_before);
        for (const auto& args : c.git_does) {
            const auto git = twin.repo().git_result(args);
            ASSERT_EQ(git.exit_code, 0) << git.err;
        }
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
        EXPECT_EQ(h.repo.status_porcelain(), twin.repo().status_porcelain());
        EXPECT_EQ(h.repo.read_file("f.txt"), twin.repo().read_file("f.txt"));
        EXPECT_EQ(h.repo.read_file("a.txt"), twin.repo().read_file("a.txt"));
        EXPECT_EQ(h.repo.read_file("b.txt"), twin.repo().read_file("b.txt"));
        EXPECT_EQ(link_count(h.repo.path() / "f.txt"), 1u);
        EXPECT_EQ(link_count(h.repo.path() / "a.txt"), 1u);
    }
}

// A thread keeps replacing the last file of d/ by a link to a file outside (made beside it, then
// renamed over it, as `ln -sfn` + `mv -T` do) while Discard All or a switch writes d/: whatever
// the timing, the outside file is never written, because the writer never opens a name it did not
// just create. The write itself may succeed or fail (the dirty check may see the link).
TEST(WorktreeWriter, ALinkSwappedInDuringTheWriteChangesNothingOutside) {
    constexpr int kFiles = 300;
    const std::string last = "d/f" + std::to_string(kFiles - 1);
    for (const bool switching : {false, true}) {
        SCOPED_TRACE(switching ? "switch" : "discard everything");
        Outside outside;
        std::ofstream(outside.file("victim"), std::ios::binary) << "SENTINEL\n";
        Harness h;
        for (int i = 0; i < kFiles; ++i) h.repo.write_file("d/f" + std::to_string(i), "main " + std::to_string(i) + "\n");
        h.repo.commit_all("base");
        h.repo.branch("other");
        h.repo.checkout("other");
        for (int i = 0; i < kFiles; ++i) h.repo.write_file("d/f" + std::to_string(i), "other " + std::to_string(i) + "\n");
        h.repo.commit_all("other");
        h.repo.checkout("main");

        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            const fs::path temporary = h.repo.path() / "d/t";
            const fs::path target = h.repo.path() / last;
            while (!stop.load()) {
                std::error_code ec;
                fs::remove(temporary, ec);
                fs::create_symlink(outside.file("victim"), temporary, ec);
                fs::rename(temporary, target, ec);
            }
        });
        for (int round = 0; round < 6; ++round) {
            if (switching) {
                const char* to = round % 2 == 0 ? "refs/heads/other" : "refs/heads/main";
                (void)run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef(to)}});
            } else {
                for (int i = 0; i < kFiles; i += 7) h.repo.write_file("d/f" + std::to_string(i), "edited\n");
                (void)run_operation(h, discard_all());
            }
            EXPECT_EQ(outside.read("victim"), "SENTINEL\n") << "round " << round;
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(outside.file("victim"))) == false);
        }
        stop = true;
        swapper.join();
        EXPECT_EQ(outside.read("victim"), "SENTINEL\n");
        std::error_code ec;
        fs::remove(h.repo.path() / "d/t", ec);
    }
}

// A tracked folder d/sub that holds a repository of its own (git then treats it as an ordinary
// folder), whose tracked x.txt the user replaced by a link to a file outside, beside an untracked
// file: a discard of d/sub, of d or of everything ends as git's checkout and clean do on a twin:
// the link replaced by the tracked file (the outside file untouched), the untracked file gone,
// the inner repository's .git kept.
TEST(WorktreeWriter, DiscardInATrackedFolderHoldingARepositoryEndsAsGit) {
    struct Case {
        const char* name;
        sc::RepositoryCommand command;
        std::vector<std::vector<std::string>> git;
    };
    const std::vector<Case> cases{
        {"the folder holding the repository", discard({"d/sub"}),
         {{"checkout", "HEAD", "--", "d/sub"}, {"clean", "-fdq", "--", "d/sub"}}},
        {"the folder holding it", discard({"d"}), {{"checkout", "HEAD", "--", "d"}, {"clean", "-fdq", "--", "d"}}},
        {"everything", discard_all(), {{"reset", "-q", "--hard"}, {"clean", "-fdq"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outside outside;
        std::ofstream(outside.file("victim.txt"), std::ios::binary) << "SENTINEL\n";
        Harness h;
        h.repo.write_file("d/sub/x.txt", "tracked x\n");
        h.repo.write_file("d/y.txt", "y\n");
        h.repo.commit_all("base");
        ASSERT_EQ(test_support::run_process({"git", "init", "-q", (h.repo.path() / "d/sub").string()},
                                            test_support::git_options(h.repo.path()))
                      .exit_code,
                  0);
        fs::remove(h.repo.path() / "d/sub/x.txt");
        fs::create_symlink(outside.file("victim.txt"), h.repo.path() / "d/sub/x.txt");
        h.repo.write_file("d/sub/untracked.txt", "u\n");
        h.repo.write_file("d/y.txt", "y edited\n");
        Twin twin(h.repo);

        auto run = run_operation(h, c.command);
        EXPECT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        EXPECT_EQ(outside.read("victim.txt"), "SENTINEL\n");
        for (const auto& args : c.git) twin.repo().git(args);
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
        EXPECT_EQ(h.repo.status_porcelain(), twin.repo().status_porcelain());
        EXPECT_EQ(replay_test::files_below(h.repo.path(), h.repo.git_dir()),
                  replay_test::files_below(twin.repo().path(), twin.repo().git_dir()));
        EXPECT_FALSE(fs::is_symlink(h.repo.path() / "d/sub/x.txt"));
        EXPECT_TRUE(fs::is_directory(h.repo.path() / "d/sub/.git"));
    }
}

// A discard or an abort that fails after it wrote files (a required smudge filter failing at the
// second file, or an index that cannot be installed) puts back what it wrote over or removed:
// the changed files, an untracked file with its folder, a deleted file deleted again, the
// conflicted files with their markers, and the index, exactly as before.
TEST(WorktreeWriter, AFailureAfterWritingPutsTheFilesBack) {
    enum class Failure { SmudgeAtTheSecondFile, ImmutableIndex };
    struct Case {
        const char* name;
        Failure failure;
        std::function<sc::RepositoryCommand(Harness&)> arrange;
        const char* told;
    };
    const auto discard_edits = [](Harness& h) {
        h.repo.write_file("a.t", "a edited\n");
        h.repo.write_file("b.t", "b edited\n");
        h.repo.write_file("new/untracked.txt", "mine\n");
        fs::remove(h.repo.path() / "0.t");
        return discard_all();
    };
    const auto abort_conflict = [](Harness& h) -> sc::RepositoryCommand {
        h.repo.branch("side");
        h.repo.write_file("a.t", "a main\n");
        h.repo.write_file("b.t", "b main\n");
        h.repo.commit_all("main");
        h.repo.checkout("side");
        h.repo.write_file("a.t", "a side\n");
        h.repo.write_file("b.t", "b side\n");
        const std::string pick = h.repo.commit_all("side");
        h.repo.checkout("main");
        EXPECT_NE(h.repo.git_result({"cherry-pick", pick}).exit_code, 0);
        return rc::AbortExternalOperation{};
    };
    const std::vector<Case> cases{
        {"discard, smudge", Failure::SmudgeAtTheSecondFile, discard_edits, "b.t: smudge filter x failed"},
        {"abort, smudge", Failure::SmudgeAtTheSecondFile, abort_conflict, "b.t: smudge filter x failed"},
        {"discard, index", Failure::ImmutableIndex, discard_edits, "onto the index"},
        {"abort, index", Failure::ImmutableIndex, abort_conflict, "onto the index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.write_file(".gitattributes", "*.t filter=x\n");
        h.repo.write_file("0.t", "0\n");
        h.repo.write_file("a.t", "a\n");
        h.repo.write_file("b.t", "b\n");
        h.repo.git({"config", "filter.x.clean", "cat"});
        h.repo.git({"config", "filter.x.smudge", "cat"});
        h.repo.commit_all("base");
        const sc::RepositoryCommand command = c.arrange(h);
        if (c.failure == Failure::SmudgeAtTheSecondFile) {
            h.repo.git({"config", "filter.x.smudge", "test %f != b.t && cat"});
            h.repo.git({"config", "filter.x.required", "true"});
        }
        const replay_test::RepoSnapshot before = replay_test::snapshot(h.repo);
        const auto index = (h.repo.git_dir() / "index").string();
        const auto chattr = [&](const char* flag) {
            return test_support::run_process({"chattr", flag, index}, test_support::git_options(h.repo.path())).exit_code;
        };
        if (c.failure == Failure::ImmutableIndex && chattr("+i") != 0) {
            std::cout << "skipped: the index cannot be made immutable here\n";
            continue;
        }
        auto run = run_operation(h, command);
        if (c.failure == Failure::ImmutableIndex) chattr("-i");
        ASSERT_FALSE(run.result.has_value());
        const std::string text = error_text(run.result);
        EXPECT_NE(text.find(c.told), std::string::npos) << text;
        EXPECT_NE(text.find("The files written were put back"), std::string::npos) << text;
        EXPECT_EQ(text.find("except"), std::string::npos) << text;
        replay_test::expect_unchanged(before, h.repo);
    }
}

// The same undo for the two writes that stand apart: a discard on a branch with no commit yet
// (which removes the added files) and the abort of a rebase that stashed changes, whose stash is
// written back after the reset.
TEST(WorktreeWriter, AnUnbornDiscardAndAnAutostashArePutBackWhenTheyFail) {
    {
        SCOPED_TRACE("discard on an unborn branch, the index immutable");
        Harness h;
        h.repo.write_file("a.t", "a\n");
        h.repo.write_file("b.t", "b\n");
        h.repo.git({"add", "a.t", "b.t"});
        const replay_test::RepoSnapshot before = replay_test::snapshot(h.repo);
        const auto index = (h.repo.git_dir() / "index").string();
        const auto chattr = [&](const char* flag) {
            return test_support::run_process({"chattr", flag, index}, test_support::git_options(h.repo.path())).exit_code;
        };
        if (chattr("+i") != 0) {
            std::cout << "skipped: the index cannot be made immutable here\n";
        } else {
            auto run = run_operation(h, discard_all());
            chattr("-i");
            ASSERT_FALSE(run.result.has_value());
            const std::string text = error_text(run.result);
            EXPECT_NE(text.find("The files written were put back"), std::string::npos) << text;
            replay_test::expect_unchanged(before, h.repo);
        }
    }
    {
        SCOPED_TRACE("rebase abort, the autostash's second file fails its required smudge");
        Harness h;
        h.repo.write_file(".gitattributes", "*.t filter=x\n");
        for (const char* name : {"a.t", "b.t", "c.t"}) h.repo.write_file(name, std::string(name) + "\n");
        h.repo.git({"config", "filter.x.clean", "cat"});
        h.repo.git({"config", "filter.x.smudge", "cat"});
        h.repo.commit_all("base");
        h.repo.branch("other");
        h.repo.write_file("c.t", "c main\n");
        h.repo.commit_all("main");
        h.repo.checkout("other");
        h.repo.write_file("c.t", "c other\n");
        h.repo.commit_all("other");
        h.repo.checkout("main");
        h.repo.write_file("a.t", "a edited\n");
        h.repo.write_file("b.t", "b edited\n");
        ASSERT_NE(h.repo.git_result({"rebase", "--autostash", "other"}).exit_code, 0);
        h.repo.git({"config", "filter.x.smudge", "test %f != b.t && cat"});
        h.repo.git({"config", "filter.x.required", "true"});
        auto run = run_operation(h, rc::AbortExternalOperation{});
        ASSERT_FALSE(run.result.has_value());
        const std::string text = error_text(run.result);
        EXPECT_NE(text.find("kept in the stash"), std::string::npos) << text;
        EXPECT_NE(text.find("The files written were put back"), std::string::npos) << text;
        // Back on main as it was committed, the edits whole in the stash and none half applied.
        EXPECT_EQ(h.repo.read_file("a.t"), "a.t\n");
        EXPECT_EQ(h.repo.read_file("b.t"), "b.t\n");
        EXPECT_EQ(h.repo.read_file("c.t"), "c main\n");
        EXPECT_EQ(h.repo.git({"status", "--porcelain"}), "");
        EXPECT_EQ(h.repo.git({"stash", "show", "-p", "--no-color", "stash@{0}"}).find("+a edited") != std::string::npos, true);
    }
}

// The files a switch writes go through the checkout filters as git's own switch writes them:
// line endings from attributes (at the top or in a folder only) or from core.autocrlf, and
// `$Id$` expanded; files no attribute names are written as they are stored.
TEST(WorktreeWriter, FilesGoThroughTheCheckoutFiltersAsGitWritesThem) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> attributes;  // path, content
        bool autocrlf;
    };
    const std::vector<Case> cases{
        {"attributes at the top", {{".gitattributes", "*.txt text eol=crlf\n*.id ident\n"}}, false},
        {"attributes in a folder", {{"sub/.gitattributes", "*.txt text eol=crlf\n*.id ident\n"}}, false},
        {"core.autocrlf", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.autocrlf) h.repo.git({"config", "core.autocrlf", "true"});
        for (const auto& [path, content] : c.attributes) h.repo.write_file(path, content);
        for (const char* folder : {"", "sub/"}) {
            h.repo.write_file(std::string(folder) + "a.txt", "one\ntwo\n");
            h.repo.write_file(std::string(folder) + "v.id", "$Id$\n");
            h.repo.write_file(std::string(folder) + "plain.bin", "raw\nbytes\n");
        }
        h.repo.commit_all("base");
        h.repo.branch("other");
        h.repo.checkout("other");
        for (const char* folder : {"", "sub/"}) {
            h.repo.write_file(std::string(folder) + "a.txt", "one\ntwo\nthree\n");
            h.repo.write_file(std::string(folder) + "v.id", "$Id$\nmore\n");
            h.repo.write_file(std::string(folder) + "plain.bin", "raw\nbytes\nmore\n");
        }
        h.repo.commit_all("other");
        h.repo.checkout("main");
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());

        auto run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}});
        ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        twin.repo().git({"switch", "-q", "other"});
        for (const char* path : {"a.txt", "v.id", "plain.bin", "sub/a.txt", "sub/v.id", "sub/plain.bin"})
            EXPECT_EQ(h.repo.read_file(path), twin.repo().read_file(path)) << path;
        EXPECT_EQ(h.repo.status_porcelain(), "");
    }
}

// The writer's undo, in both of its records, puts back everything it did: a link that gave way
// to a folder, a file in the way of a folder, a folder it made, a link and a changed file it
// wrote over, a file it removed with the folder that went empty. What stood at each path is
// back byte for byte, and nothing of the writer's (no temporary name) is left.
TEST(WorktreeWriter, ItsUndoPutsBackWhatItDid) {
    const test_support::TempDir outside("stravel-outside");
    std::ofstream(outside.path() / "kept.txt") << "outside\n";
    for (const bool from_tree : {true, false}) {
        SCOPED_TRACE(from_tree ? "from the old tree" : "kept aside");
        Harness h;
        h.repo.write_file("file", "a file\n");
        h.repo.write_file("changed.txt", "committed\n");
        h.repo.write_file("gone/only.txt", "only\n");
        const std::string head = h.repo.commit_all("base");
        if (!from_tree) h.repo.write_file("changed.txt", "edited\n");
        fs::create_directory_symlink(outside.path(), h.repo.path() / "link");
        fs::create_symlink("changed.txt", h.repo.path() / "points");
        const auto before = replay_test::files_below(h.repo.path(), h.repo.git_dir());
        const auto repository = read_ops_test::open_libgit2(h.repo);
        git_object* tree = nullptr;
        ASSERT_EQ(git_revparse_single(&tree, repository.get(), (head + "^{tree}").c_str()), 0);
        const git_logic::repository::ObjectHandle owned_tree(tree);
        auto writer = git_logic::worktree::WorktreeWriter::open(repository.get(), [](std::string_view) { return true; });
        ASSERT_TRUE(writer.has_value());
        writer->record_undo(from_tree ? reinterpret_cast<const git_tree*>(tree) : nullptr);
        git_oid id{};
        ASSERT_EQ(git_blob_create_from_buffer(&id, repository.get(), "new\n", 4), 0);
        for (const char* path : {"link/inside.txt", "file/inside.txt", "made/deep/new.txt", "points", "changed.txt"})
            ASSERT_TRUE(writer->write_object(path, id, GIT_FILEMODE_BLOB).has_value()) << path;
        ASSERT_TRUE(writer->remove_file("gone/only.txt").has_value());
        ASSERT_TRUE(writer->verify_folders().has_value());
        EXPECT_NE(replay_test::files_below(h.repo.path(), h.repo.git_dir()), before);

        EXPECT_EQ(writer->undo(), std::vector<std::string>{});
        EXPECT_EQ(replay_test::files_below(h.repo.path(), h.repo.git_dir()), before);
        EXPECT_EQ(write_ops_test::file_bytes(outside.path() / "kept.txt"), "outside\n");
        EXPECT_FALSE(fs::exists(outside.path() / "inside.txt"));
    }
}
