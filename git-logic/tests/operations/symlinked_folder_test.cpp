// Paths that lie beyond a symbolic link in the working tree: no operation reads, writes or
// commits anything outside the repository through such a link, as git refuses to.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commit_ops_test_support.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "git_logic/worktree/discard.hpp"
#include "replay_test_support.hpp"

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

// Tracked vdir/victim.txt, f.txt and t/sub/x.txt, then vdir and t/sub replaced by links to the
// outside folder and f.txt by a link to its victim.txt; an untracked link outlink to the folder.
void link_folders_out(const test_support::TempRepo& repo, const Sentinel& outside) {
    repo.write_file("a.txt", "a\n");
    repo.write_file("vdir/victim.txt", "inside\n");
    repo.write_file("f.txt", "content of f\n");
    repo.write_file("t/sub/x.txt", "x inside\n");
    repo.write_file("t/y.txt", "y\n");
    repo.commit_all("base");
    fs::remove_all(repo.path() / "vdir");
    fs::create_directory_symlink(outside.dir.path(), repo.path() / "vdir");
    fs::remove(repo.path() / "f.txt");
    fs::create_symlink(outside.dir.path() / "victim.txt", repo.path() / "f.txt");
    fs::remove_all(repo.path() / "t/sub");
    fs::create_directory_symlink(outside.dir.path(), repo.path() / "t/sub");
    fs::create_directory_symlink(outside.dir.path(), repo.path() / "outlink");
}

// What stands at a path of the working tree.
std::string kind(const test_support::TempRepo& repo, const std::string& path) {
    const auto st = fs::symlink_status(repo.path() / path);
    if (fs::is_symlink(st)) return "link";
    if (fs::is_directory(st)) return "folder";
    if (fs::is_regular_file(st)) return "file " + repo.read_file(path);
    return "none";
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
    std::string out = repo.git({"ls-files", "-s"}) + "\n" + repo.status_porcelain() + "\nHEAD " + repo.rev_parse("HEAD");
    for (const char* path : {"vdir", "vdir/victim.txt", "f.txt", "t/sub", "t/sub/x.txt"})
        out += std::string("\n") + path + " " + kind(repo, path);
    return out;
}

// Replaces the folder of the working tree by a link to `target`.
void link_folder(const test_support::TempRepo& repo, const std::string& folder, const fs::path& target) {
    fs::remove_all(repo.path() / folder);
    fs::create_directory_symlink(target, repo.path() / folder);
}

// What is at a top-level folder of the working tree: a link, or a folder with its files.
std::string folder_view(const test_support::TempRepo& repo, const std::string& folder) {
    const fs::path path = repo.path() / folder;
    if (fs::is_symlink(path)) return folder + " link\n";
    if (!fs::is_directory(path)) return folder + " none\n";
    std::string out = folder + " folder\n";
    for (const auto& entry : fs::directory_iterator(path))
        out += "  " + entry.path().filename().string() + " " + write_ops_test::file_bytes(entry.path());
    return out;
}

// What git shows of the repository after an abort.
std::string abort_view(const test_support::TempRepo& repo) {
    return repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}) + "\nHEAD " +
           repo.git_result({"rev-parse", "-q", "--verify", "HEAD"}).out +
           repo.git_result({"symbolic-ref", "-q", "HEAD"}).out + "\n" + repo.git({"ls-files", "-s"}) + "\n" +
           repo.status_porcelain() + "\n" + state_files(repo) + folder_view(repo, "dir") + folder_view(repo, "gone");
}

}  // namespace

// Writes: discard restores the path as `git checkout -- <path>` does (a link at the path, in place
// of one of its folders or anywhere below it gives way to HEAD's file or folder), a path HEAD does
// not hold is left alone, and staging is refused with git's words; in every case the outside
// folder is untouched.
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
        {"discard the file a link replaced", discard_specific("f.txt"), std::nullopt,
         [](const auto& twin) { twin.git({"checkout", "HEAD", "--", "f.txt"}); }},
        {"discard the folder a link replaced", discard_specific("vdir"), std::nullopt,
         [](const auto& twin) { twin.git({"checkout", "HEAD", "--", "vdir"}); }},
        {"discard a folder with a link below", discard_specific("t"), std::nullopt,
         [](const auto& twin) { twin.git({"checkout", "HEAD", "--", "t"}); }},
        {"discard everything", rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}}, std::nullopt,
         [](const auto& twin) {
             twin.git({"reset", "-q", "--hard"});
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
    auto done = git_logic::worktree::discard_changes(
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
    EXPECT_FALSE(git_logic::diff::compute_file_diff(handle.get(),
                                                        git_logic::diff::file_diff_request::Workspace{"outlink/passwd"})
                     .has_value());
    for (const std::string path : {"vdir/victim.txt"}) {
        SCOPED_TRACE(path);
        auto diff = git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Workspace{path});
        ASSERT_TRUE(diff.has_value()) << diff.error().display();
        const auto* text = std::get_if<git_logic::diff::file_diff::Text>(&*diff);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->diff.text.find("SENTINEL"), std::string::npos);
        EXPECT_EQ(text->diff.total_additions, 0u);
        const std::string git_diff = repo.git({"diff", "--numstat", "--", path});
        EXPECT_EQ(std::to_string(text->diff.total_additions) + "\t" + std::to_string(text->diff.total_deletions),
                  git_diff.empty() ? "0\t0" : git_diff.substr(0, git_diff.find('\t', git_diff.find('\t') + 1)));
    }
}

// Aborting a cherry-pick stopped on a conflict in dir/f.txt whose commit also added gone/new.txt,
// after the user replaced both folders by links out of the repository, or the conflicted file
// itself by a link to a file outside: the abort restores the files as `git cherry-pick --abort`
// does (its `git reset --merge` writes dir/f.txt into a real folder in place of the link, or in
// place of the link at the file, and leaves the link where it only removes), and nothing outside
// changes, not even the files named like the restored and the removed ones. git itself refuses
// when the removed file exists behind the link (it looks through the link there), so its twin
// links point at a copy that lacks it.
TEST(SymlinkedFolder, AbortRestoresInsideTheRepository) {
    struct Stop {
        const char* name;
        // Leaves the repository stopped on the conflict, calls `link_out` there, then aborts.
        std::function<Result<RunOutcome>(Harness&, const std::string& pick, const std::function<void()>& link_out)>
            stop_and_abort;
        RunOutcome aborted;  // how the aborting run ends
        std::vector<std::string> git_abort = {"cherry-pick", "--abort"};
        std::string dir_after = "dir folder\n  f.txt main\n";
    };
    const auto abort_external = [](Harness& h) {
        return run_operation(h, rc::AbortExternalOperation{}).result;
    };
    const std::vector<Stop> stops{
        {"git's cherry-pick, our abort",
         [&](auto& h, const std::string& pick, const auto& link_out) {
             EXPECT_NE(h.repo.git_result({"cherry-pick", pick}).exit_code, 0);
             link_out();
             return abort_external(h);
         },
         RunOutcome::Completed},
        {"our paused cherry-pick, aborted",
         [&](auto& h, const std::string& pick, const auto& link_out) {
             auto run = replay_test::run_command(
                 h.repo, replay_test::cherry_pick({pick}, "refs/heads/main"),
                 [&](const auto&, int i) -> std::optional<sc::UserAction> {
                     if (i == 0) return sc::user_action::CheckoutConflictToDisk{};
                     link_out();
                     return sc::user_action::Abort{};
                 });
             EXPECT_EQ(run.pauses.size(), 2u);
             return run.result;
         },
         RunOutcome::Cancelled},
        {"our pause left on disk, aborted later",
         [&](auto& h, const std::string& pick, const auto& link_out) {
             auto run = replay_test::run_command(
                 h.repo, replay_test::cherry_pick({pick}, "refs/heads/main"),
                 [&](const auto&, int i) -> std::optional<sc::UserAction> {
                     if (i == 0) return sc::user_action::CheckoutConflictToDisk{};
                     return std::nullopt;
                 });
             EXPECT_TRUE(run.result.has_value()) << error_text(run.result);
             link_out();
             return abort_external(h);
         },
         RunOutcome::Completed},
        // Back to the branch's own commit, which adds gone/new.txt.
        {"git's rebase, our abort",
         [&](auto& h, const std::string&, const auto& link_out) {
             h.repo.checkout("side");
             EXPECT_NE(h.repo.git_result({"rebase", "main"}).exit_code, 0);
             link_out();
             return abort_external(h);
         },
         RunOutcome::Completed, {"rebase", "--abort"}, "dir folder\n  f.txt side\n"},
    };
    for (const bool file_linked : {false, true})
    for (const auto& stop : stops) {
        SCOPED_TRACE(std::string(stop.name) + (file_linked ? ", the conflicted file linked" : ", folders linked"));
        Sentinel outside;
        outside.write("f.txt", "SENTINEL f\n");
        Sentinel outside_gone;
        outside_gone.write("new.txt", "SENTINEL new\n");
        Harness h;
        h.repo.write_file("a.txt", "a\n");
        h.repo.write_file("dir/f.txt", "base\n");
        h.repo.commit_all("base");
        h.repo.branch("side");
        h.repo.commit_file("dir/f.txt", "main\n", "main");
        h.repo.checkout("side");
        h.repo.write_file("dir/f.txt", "side\n");
        h.repo.write_file("gone/new.txt", "new\n");
        const std::string pick = h.repo.commit_all("side");
        h.repo.checkout("main");

        const std::string outside_before = outside.listing() + outside_gone.listing();
        std::optional<Twin> twin;
        Sentinel twin_outside;
        twin_outside.write("f.txt", "SENTINEL f\n");
        const test_support::TempDir twin_gone{"stravel-outside"};
        auto result = stop.stop_and_abort(h, pick, [&] {
            if (file_linked) {
                fs::remove(h.repo.path() / "dir/f.txt");
                fs::create_symlink(outside.dir.path() / "f.txt", h.repo.path() / "dir/f.txt");
                twin.emplace(h.repo);
                fs::remove(twin->repo().path() / "dir/f.txt");
                fs::create_symlink(twin_outside.dir.path() / "f.txt", twin->repo().path() / "dir/f.txt");
                return;
            }
            link_folder(h.repo, "dir", outside.dir.path());
            link_folder(h.repo, "gone", outside_gone.dir.path());
            twin.emplace(h.repo);
            link_folder(twin->repo(), "dir", twin_outside.dir.path());
            link_folder(twin->repo(), "gone", twin_gone.path());
        });
        EXPECT_EQ(result, Result<RunOutcome>(stop.aborted)) << error_text(result);
        EXPECT_EQ(outside.listing() + outside_gone.listing(), outside_before);
        ASSERT_TRUE(twin.has_value());
        write_ops_test::refresh_index(twin->repo());
        const auto git_abort = twin->repo().git_result(stop.git_abort);
        ASSERT_EQ(git_abort.exit_code, 0) << git_abort.err;
        EXPECT_EQ(abort_view(h.repo), abort_view(twin->repo()));
        EXPECT_EQ(folder_view(h.repo, "dir"), stop.dir_after);
    }
}

// The conflict of a paused cherry-pick checked out to disk while an ignored name is a link out of
// the repository, to a folder where the picked commit adds a file below it, or to a file where it
// adds that file: as `git cherry-pick` does, the link gives way to a real folder holding the file,
// or to the file, and nothing outside changes. One that fails (its index cannot be installed)
// puts everything back, the link included: HEAD on its branch, no state of a pick in progress,
// the files and the index as they were.
TEST(SymlinkedFolder, ConflictOnDiskWritesInsideTheRepository) {
    struct Shape {
        const char* name;
        const char* added;    // what the picked commit adds
        const char* link_to;  // in the outside folder; "" for the folder itself
        std::string cache_after;
    };
    const std::vector<Shape> shapes{
        {"a linked folder", "cache/x.txt", "", "cache folder\n  x.txt x\n"},
        {"a link at the file", "cache", "x.txt", "cache none\n"},
    };
    for (const auto& shape : shapes)
    for (const bool index_frozen : {false, true}) {
        SCOPED_TRACE(shape.name);
        SCOPED_TRACE(index_frozen ? "the index cannot be installed" : "the conflict is put on disk");
        Sentinel outside;
        outside.write("x.txt", "SENTINEL x\n");
        test_support::TempRepo repo;
        repo.write_file(".gitignore", "cache\n");
        repo.write_file("a.txt", "base\n");
        repo.commit_all("base");
        repo.branch("side");
        repo.commit_file("a.txt", "main\n", "main");
        repo.checkout("side");
        repo.write_file("a.txt", "side\n");
        repo.write_file(shape.added, "x\n");
        repo.git({"add", "-f", "a.txt", shape.added});
        repo.git({"commit", "-q", "-m", "side"});
        const std::string pick = repo.rev_parse("HEAD");
        repo.checkout("main");
        const auto link_out = [&](const test_support::TempRepo& r, const Sentinel& to) {
            fs::remove_all(r.path() / "cache");
            fs::create_symlink(*shape.link_to ? to.dir.path() / shape.link_to : to.dir.path(), r.path() / "cache");
        };
        link_out(repo, outside);
        const std::string outside_before = outside.listing();
        Twin twin(repo);
        Sentinel twin_outside;
        twin_outside.write("x.txt", "SENTINEL x\n");
        link_out(twin.repo(), twin_outside);

        const auto index = (repo.git_dir() / "index").string();
        const auto chattr = [&](const char* flag) {
            return test_support::run_process({"chattr", flag, index}, test_support::git_options(repo.path())).exit_code;
        };
        if (index_frozen && chattr("+i") != 0) GTEST_SKIP() << "the index cannot be made immutable here";
        const auto before = replay_test::snapshot(repo);
        const std::string cache_before = folder_view(repo, "cache");
        bool paused_on_disk = false;
        auto run = replay_test::run_command(repo, replay_test::cherry_pick({pick}, "refs/heads/main"),
                                            [&](const auto& paused, int i) -> std::optional<sc::UserAction> {
                                                if (i == 0) return sc::user_action::CheckoutConflictToDisk{};
                                                paused_on_disk = std::holds_alternative<
                                                    sc::pause_reason::InternalDiskConflict>(paused.reason);
                                                return std::nullopt;
                                            });
        EXPECT_EQ(outside.listing(), outside_before);
        if (index_frozen) {
            chattr("-i");
            EXPECT_FALSE(paused_on_disk) << "paused on disk with the old index";
            replay_test::expect_unchanged(before, repo);
            EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
            EXPECT_EQ(state_files(repo), "");
            EXPECT_EQ(folder_view(repo, "cache"), cache_before);
            EXPECT_FALSE(fs::exists(repo.git_dir() / "index.lock"));
            continue;
        }
        ASSERT_TRUE(run.result.has_value()) << error_text(run.result);
        EXPECT_NE(twin.repo().git_result({"cherry-pick", pick}).exit_code, 0);
        EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
        EXPECT_EQ(repo.status_porcelain(), twin.repo().status_porcelain());
        EXPECT_EQ(folder_view(repo, "cache"), folder_view(twin.repo(), "cache"));
        EXPECT_EQ(kind(repo, "cache"), kind(twin.repo(), "cache"));
        EXPECT_EQ(folder_view(repo, "cache"), shape.cache_after);
    }
}

// The cherry-pick stopped on a conflict in a.txt had deleted dir/old.txt, and the user then
// replaced dir by a link out of the repository (where no old.txt is): restoring dir/old.txt
// would overwrite the untracked link, so the abort is refused as `git cherry-pick --abort`
// refuses, with nothing changed inside or outside.
TEST(SymlinkedFolder, AbortRefusesToOverwriteALinkInTheWay) {
    Sentinel outside;
    Harness h;
    h.repo.write_file("a.txt", "base\n");
    h.repo.write_file("dir/old.txt", "old\n");
    h.repo.write_file("dir/keep.txt", "keep\n");
    h.repo.commit_all("base");
    h.repo.branch("side");
    h.repo.commit_file("a.txt", "main\n", "main");
    h.repo.checkout("side");
    h.repo.write_file("a.txt", "side\n");
    h.repo.git({"rm", "-q", "dir/old.txt"});
    const std::string pick = h.repo.commit_all("side");
    h.repo.checkout("main");
    EXPECT_NE(h.repo.git_result({"cherry-pick", pick}).exit_code, 0);
    link_folder(h.repo, "dir", outside.dir.path());
    const std::string outside_before = outside.listing();
    const std::string before = repository_snapshot(h.repo);
    Twin twin(h.repo);

    auto run = run_operation(h, rc::AbortExternalOperation{});
    EXPECT_EQ(generic_text(run.result),
              "Cannot restore 'dir/old.txt': an untracked file is in the way. Move or remove it first.")
        << error_text(run.result);
    EXPECT_EQ(outside.listing(), outside_before);
    EXPECT_EQ(repository_snapshot(h.repo), before);
    EXPECT_TRUE(fs::is_symlink(h.repo.path() / "dir"));
    const auto git_abort = twin.repo().git_result({"cherry-pick", "--abort"});
    EXPECT_NE(git_abort.exit_code, 0);
    EXPECT_NE(git_abort.err.find("Untracked working tree file 'dir' would be overwritten"), std::string::npos)
        << git_abort.err;
}

// main ignores sub; other adds sub/x.txt (forced past the ignore rule) and changes a.txt, or
// adds sub itself as a file. With sub a link out of the repository (to a folder holding its own
// x.txt, or to a file), a switch, a fast-forward, a create-and-switch and a cherry-pick onto the
// checked-out branch do what git does: the link gives way to a real folder holding the
// repository's file, or to the repository's file. When the branch or HEAD then cannot be moved
// (another program holds its lock), the put-back removes only what was written inside the
// repository and puts the link back; the outside is untouched either way.
TEST(SymlinkedFolder, CheckoutsReplaceALinkedFolderAndPutItBack) {
    struct Case {
        const char* name;
        std::function<sc::RepositoryCommand(const test_support::TempRepo&)> command;
        std::vector<std::string> git_does;  // on the twin
        std::string held_lock;              // the lock of what the command moves last; "" for none
    };
    const std::vector<Case> cases{
        {"switch", [](const auto&) { return rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}}; },
         {"switch", "-q", "other"}, "HEAD.lock"},
        {"fast-forward",
         [](const auto&) {
             return rc::FastForwardBranch{{sc::BranchRef("refs/heads/main"), sc::BranchRef("refs/heads/other")}};
         },
         {"merge", "-q", "--ff-only", "other"}, "refs/heads/main.lock"},
        {"create and switch",
         [](const auto&) { return rc::CreateBranch{{"fresh", sc::BranchRef("refs/heads/other"), true}}; },
         {"switch", "-q", "-c", "fresh", "other"}, ""},
        {"cherry-pick onto the checked-out branch",
         [](const auto& repo) { return replay_test::cherry_pick({repo.rev_parse("other")}, "refs/heads/main"); },
         {"cherry-pick", "other"}, "refs/heads/main.lock"},
    };
    struct Shape {
        const char* name;
        const char* added;       // what other adds
        const char* link_to;     // in the outside folder; "" for the folder itself
        std::string sub_after;   // what stands at sub after the write
    };
    const std::vector<Shape> shapes{
        {"a linked folder", "sub/x.txt", "", "folder"},
        {"a link at the file", "sub", "x.txt", "file inside\n"},
    };
    for (const auto& c : cases) {
        for (const auto& shape : shapes) {
            for (const bool held : {false, true}) {
                if (held && c.held_lock.empty()) continue;
                SCOPED_TRACE(std::string(c.name) + ", " + shape.name + (held ? ", move refused" : ""));
                Sentinel outside;
                outside.write("x.txt", "SENTINEL x\n");
                Harness h;
                h.repo.write_file(".gitignore", "sub\n");
                h.repo.write_file("a.txt", "a\n");
                h.repo.commit_all("base");
                h.repo.branch("other");
                h.repo.checkout("other");
                h.repo.write_file("a.txt", "a other\n");
                h.repo.write_file(shape.added, "inside\n");
                h.repo.git({"add", "-f", "a.txt", shape.added});
                h.repo.git({"commit", "-q", "-m", "other"});
                h.repo.checkout("main");
                const auto target = [&](const Sentinel& to) {
                    return *shape.link_to ? to.dir.path() / shape.link_to : to.dir.path();
                };
                const auto link_out = [&](const test_support::TempRepo& repo, const Sentinel& to) {
                    fs::remove_all(repo.path() / "sub");
                    fs::create_symlink(target(to), repo.path() / "sub");
                };
                link_out(h.repo, outside);
                const std::string outside_before = outside.listing();

                if (held) {
                    h.repo.write_file(".git/" + c.held_lock, "held by another program\n");
                    const std::string before = repository_snapshot(h.repo);
                    auto run = run_operation(h, c.command(h.repo));
                    EXPECT_FALSE(run.result.has_value()) << "the move went through the held lock";
                    EXPECT_EQ(outside.listing(), outside_before);
                    EXPECT_EQ(repository_snapshot(h.repo), before);
                    EXPECT_EQ(kind(h.repo, "sub"), "link");
                    std::error_code no_link;
                    EXPECT_EQ(fs::read_symlink(h.repo.path() / "sub", no_link), target(outside));
                    EXPECT_EQ(h.repo.read_file("a.txt"), "a\n");
                    EXPECT_FALSE(fs::exists(h.repo.git_dir() / "index.lock"));
                    continue;
                }
                Twin twin(h.repo);
                Sentinel twin_outside;
                twin_outside.write("x.txt", "SENTINEL x\n");
                link_out(twin.repo(), twin_outside);
                auto run = run_operation(h, c.command(h.repo));
                EXPECT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
                EXPECT_EQ(outside.listing(), outside_before);
                const auto git = twin.repo().git_result(c.git_does);
                ASSERT_EQ(git.exit_code, 0) << git.err;
                EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
                EXPECT_EQ(h.repo.status_porcelain(), twin.repo().status_porcelain());
                EXPECT_EQ(kind(h.repo, "sub"), kind(twin.repo(), "sub"));
                EXPECT_EQ(kind(h.repo, "sub"), shape.sub_after);
                EXPECT_EQ(kind(h.repo, "sub/x.txt"), kind(twin.repo(), "sub/x.txt"));
            }
        }
    }
}
