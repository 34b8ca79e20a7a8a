#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "git_logic/operations/abort_external.hpp"
#include "operation_run_support.hpp"

using namespace operation_run;
using write_ops_test::Twin;
using test_support::TempRepo;

namespace {

spdlog::logger* abort_log() { return &operation_logger(kAbortExternalLogTarget); }

sc::RepositoryCommand abort_command() { return rc::AbortExternalOperation{}; }

struct Commits {
    std::string base, ours, theirs, extra;
};

// main: base, then "ours" (conflict.txt); other: base, "theirs" (conflict.txt), "extra"
// (added.txt). keep.txt, stashed.txt and later.txt are tracked and never touched by either.
// With `folder`, base also has sub/d.txt and "theirs" changes it: every operation stopped on
// conflict.txt then has that change staged.
Commits fork(const TempRepo& repo, bool folder = false) {
    Commits c;
    repo.write_file("conflict.txt", "base\n");
    if (folder) repo.write_file("sub/d.txt", "d\n");
    repo.write_file("keep.txt", "keep\n");
    repo.write_file("stashed.txt", "stashed\n");
    repo.write_file("later.txt", "later\n");
    c.base = repo.commit_all("base");
    repo.branch("other");
    c.ours = repo.commit_file("conflict.txt", "ours\n", "ours");
    repo.checkout("other");
    if (folder) repo.write_file("sub/d.txt", "d theirs\n");
    repo.write_file("conflict.txt", "theirs\n");
    c.theirs = repo.commit_all("theirs");
    c.extra = repo.commit_file("added.txt", "added\n", "extra");
    repo.checkout("main");
    return c;
}

// Edits the user makes while the operation is stopped.
void local_edits(const TempRepo& repo) {
    repo.write_file("keep.txt", "keep, edited while stopped\n");
    repo.write_file("untracked.txt", "mine\n");
}

void stopped(const TempRepo& repo, const std::vector<std::string>& args) {
    const auto r = repo.git_result(args);
    EXPECT_NE(r.exit_code, 0) << "expected a stop: " << r.out << r.err;
}

struct Scenario {
    const char* name;
    std::function<void(const TempRepo&)> build;
    std::vector<std::string> git_abort;  // what git runs on the twin; empty: we refuse
    std::string refusal;                 // our error when git_abort is empty
    // Edits made while stopped that git's hard reset of a rebase abort throws away and ours
    // keeps (it resets only what the rebase touched, as the other aborts do): made again on
    // the twin after git's abort.
    std::function<void(const TempRepo&)> kept_by_us = nullptr;
};

// The edit a rebase scenario makes while stopped.
void edit_later(const TempRepo& repo) { repo.write_file("later.txt", "edited while stopped\n"); }

// A path that is a file on one side and a folder on the other, or a gitlink: `base` writes what
// both branches start from, `change` what "theirs" makes of it (committed with its change of
// conflict.txt), `ours` what main adds beside its own change of conflict.txt.
struct Shape {
    const char* name;
    std::function<void(const TempRepo&)> base;
    std::function<void(const TempRepo&)> change;
    std::function<void(const TempRepo&)> ours = nullptr;
};

std::vector<Shape> shapes() {
    const auto file_g = [](const TempRepo& r) { r.write_file("g", "g\n"); };
    const auto folder_g = [](const TempRepo& r) {
        r.write_file("g/x", "x\n");
        r.write_file("g/deep/y", "y\n");
    };
    return {
        {"file becomes folder", file_g,
         [=](const TempRepo& r) {
             r.remove_file("g");
             folder_g(r);
         }},
        {"folder becomes file", folder_g,
         [=](const TempRepo& r) {
             std::filesystem::remove_all(r.path() / "g");
             file_g(r);
         }},
        // git stops with the file moved aside ("d~HEAD", "d~<commit>") beside the folder.
        {"file meets folder", [](const TempRepo&) {}, [](const TempRepo& r) { r.write_file("d/x", "x\n"); },
         [](const TempRepo& r) { r.write_file("d", "ours\n"); }},
        // git leaves an empty folder where a gitlink is, and removes it again.
        {"gitlink added", [](const TempRepo&) {},
         [](const TempRepo& r) {
             std::filesystem::create_directories(r.path() / "sub");
             r.git({"update-index", "--add", "--cacheinfo", "160000," + r.rev_parse("HEAD") + ",sub"});
         }},
    };
}

// main: base, then "ours" (conflict.txt, and the shape's own side); other: base, then "theirs"
// (conflict.txt and the shape's change), then "extra".
Commits shape_fork(const TempRepo& repo, const Shape& shape) {
    Commits c;
    repo.write_file("conflict.txt", "base\n");
    shape.base(repo);
    c.base = repo.commit_all("base");
    repo.branch("other");
    repo.write_file("conflict.txt", "ours\n");
    if (shape.ours) shape.ours(repo);
    c.ours = repo.commit_all("ours");
    repo.checkout("other");
    repo.write_file("conflict.txt", "theirs\n");
    shape.change(repo);
    c.theirs = repo.commit_all("theirs");
    c.extra = repo.commit_file("added.txt", "added\n", "extra");
    repo.checkout("main");
    return c;
}

// Each stop of git's on a shape, with git's abort.
struct ShapeStop {
    const char* name;
    std::function<void(const TempRepo&, const Commits&)> stop;
    std::vector<std::string> git_abort;
};

std::vector<ShapeStop> shape_stops() {
    return {
        {"merge", [](const TempRepo& r, const Commits&) { stopped(r, {"merge", "-q", "--no-edit", "other"}); },
         {"merge", "--abort"}},
        {"cherry-pick", [](const TempRepo& r, const Commits& c) { stopped(r, {"cherry-pick", c.theirs}); },
         {"cherry-pick", "--abort"}},
        {"cherry-pick sequence",
         [](const TempRepo& r, const Commits& c) { stopped(r, {"cherry-pick", c.theirs, c.extra}); },
         {"cherry-pick", "--abort"}},
        {"rebase",
         [](const TempRepo& r, const Commits&) {
             r.checkout("other");
             stopped(r, {"rebase", "main"});
         },
         {"rebase", "--abort"}},
        // main takes theirs in (a fast-forward over it) and changes conflict.txt again; reverting
        // theirs stops on conflict.txt with the shape's change undone.
        {"revert",
         [](const TempRepo& r, const Commits& c) {
             r.git({"reset", "-q", "--hard", c.theirs});
             r.commit_file("conflict.txt", "after theirs\n", "after theirs");
             stopped(r, {"revert", "--no-edit", c.theirs});
         },
         {"revert", "--abort"}},
    };
}

// Folders of the working tree with nothing in them.
std::string empty_folders(const TempRepo& repo) {
    std::string out;
    for (auto it = std::filesystem::recursive_directory_iterator(repo.path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory() && !it->is_symlink() && std::filesystem::is_empty(it->path()))
            out += std::filesystem::relative(it->path(), repo.path()).string() + "\n";
    }
    return out;
}

// The stops git itself makes for each kind of operation, with the user's edits made meanwhile.
std::vector<Scenario> stopped_operations() {
    return {
        {"merge",
         [](const TempRepo& repo) {
             fork(repo);
             stopped(repo, {"merge", "-q", "--no-edit", "other"});
             local_edits(repo);
         },
         {"merge", "--abort"}, ""},
        {"revert",
         [](const TempRepo& repo) {
             fork(repo);
             repo.commit_file("conflict.txt", "ours again\n", "ours again");
             stopped(repo, {"revert", "--no-edit", "HEAD~1"});
             local_edits(repo);
         },
         {"revert", "--abort"}, ""},
        {"cherry-pick",
         [](const TempRepo& repo) {
             const auto c = fork(repo);
             stopped(repo, {"cherry-pick", c.theirs});
             local_edits(repo);
         },
         {"cherry-pick", "--abort"}, ""},
        // Both sides renamed d/z away and theirs made d a file: git stops with d staged and d/z
        // conflicted below it (both deleted), which is no change of d's.
        {"cherry-pick whose conflicted path lies below a file it added",
         [](const TempRepo& repo) {
             repo.write_file("d/z", "z1\nz2\nz3\nz4\n");
             repo.write_file("d/Foo", "foo\n");
             repo.commit_all("base");
             repo.branch("other");
             repo.git({"mv", "d/z", "e.z"});
             repo.commit_all("ours");
             repo.checkout("other");
             repo.git({"mv", "d/z", "g.z"});
             repo.git({"rm", "-q", "d/Foo"});
             repo.write_file("d", "file d\n");
             const std::string theirs = repo.commit_all("theirs");
             repo.checkout("main");
             stopped(repo, {"cherry-pick", theirs});
             local_edits(repo);
         },
         {"cherry-pick", "--abort"}, ""},
        {"stopped cherry-pick sequence",
         [](const TempRepo& repo) {
             const auto c = fork(repo);
             stopped(repo, {"cherry-pick", c.extra, c.theirs});
             local_edits(repo);
         },
         {"cherry-pick", "--abort"}, ""},
        {"stopped revert sequence",
         [](const TempRepo& repo) {
             fork(repo);
             repo.commit_file("g.txt", "g\n", "adds g");
             repo.commit_file("conflict.txt", "ours again\n", "ours again");
             // Reverting "adds g" goes through; reverting "ours" stops on conflict.txt.
             stopped(repo, {"revert", "--no-edit", "HEAD~1", "HEAD~2"});
             local_edits(repo);
         },
         {"revert", "--abort"}, ""},
        {"cherry-pick sequence whose stopped pick was committed with git",
         [](const TempRepo& repo) {
             const auto c = fork(repo);
             // Stops on its first pick; the commit git makes of it keeps the sequence going.
             stopped(repo, {"cherry-pick", c.theirs, c.extra});
             repo.write_file("conflict.txt", "resolved\n");
             repo.git({"add", "conflict.txt"});
             repo.git({"commit", "-q", "--no-edit"});
             local_edits(repo);
         },
         {"cherry-pick", "--abort"}, ""},
        {"revert sequence whose stopped revert was committed with git",
         [](const TempRepo& repo) {
             fork(repo);
             repo.commit_file("g.txt", "g\n", "adds g");
             repo.commit_file("conflict.txt", "ours again\n", "ours again");
             stopped(repo, {"revert", "--no-edit", "HEAD~2", "HEAD~1"});
             repo.write_file("conflict.txt", "resolved\n");
             repo.git({"add", "conflict.txt"});
             repo.git({"commit", "-q", "--no-edit"});
         },
         {"revert", "--abort"}, ""},
        {"rebase, merge backend, autostash",
         [](const TempRepo& repo) {
             fork(repo);
             repo.write_file("stashed.txt", "stashed, edited before the rebase\n");
             stopped(repo, {"rebase", "--autostash", "other"});
             edit_later(repo);
         },
         {"rebase", "--abort"}, "", edit_later},
        {"rebase -i, autostash",
         [](const TempRepo& repo) {
             fork(repo);
             repo.write_file("stashed.txt", "stashed, edited before the rebase\n");
             repo.write_file("new-before.txt", "untracked before the rebase\n");
             stopped(repo, {"rebase", "-i", "--autostash", "other"});
             edit_later(repo);
         },
         {"rebase", "--abort"}, "", edit_later},
        {"rebase --apply, autostash",
         [](const TempRepo& repo) {
             fork(repo);
             repo.write_file("stashed.txt", "stashed, edited before the rebase\n");
             stopped(repo, {"rebase", "--apply", "--autostash", "other"});
             edit_later(repo);
         },
         {"rebase", "--abort"}, "", edit_later},
        {"rebase started on a detached HEAD",
         [](const TempRepo& repo) {
             fork(repo);
             repo.git({"checkout", "-q", "--detach", "main"});
             stopped(repo, {"rebase", "other"});
         },
         {"rebase", "--abort"}, ""},
        {"am",
         [](const TempRepo& repo) {
             const auto c = fork(repo);
             const auto patch = repo.git({"format-patch", "-1", "--stdout", c.theirs});
             repo.write_file(".git/theirs.patch", patch + "\n");
             stopped(repo, {"am", ".git/theirs.patch"});
             local_edits(repo);
         },
         {}, "The repository is in an unsupported state (ApplyMailbox) that cannot be automatically aborted."},
    };
}

// Every stop of git's where one side turned a file into a folder or back (or added a gitlink):
// the abort takes the repository back whatever the shapes, with nothing left over.
std::vector<Scenario> shape_stop_scenarios() {
    // The names outlive every scenario that points at them.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const Shape& shape : shapes())
            for (const ShapeStop& stop : shape_stops()) out.push_back(std::string(stop.name) + ", " + shape.name);
        return out;
    }();
    std::vector<Scenario> all;
    std::size_t named = 0;
    for (const Shape& shape : shapes())
        for (const ShapeStop& stop : shape_stops())
            all.push_back({names[named++].c_str(),
                           [shape, stop](const TempRepo& repo) { stop.stop(repo, shape_fork(repo, shape)); },
                           stop.git_abort, ""});
    return all;
}

// Runs our abort on the stopped repository and git's on its twin: they leave the same repository.
void expect_abort_equals_git(const Scenario& s) {
    Harness h;
    s.build(h.repo);
    ASSERT_NE(state_files(h.repo), "");
    Twin twin(h.repo);
    write_ops_test::refresh_index(twin.repo());
    const auto before = repository_view(h.repo);
    auto run = run_command(h, abort_command(), {abort_log()});
    if (s.git_abort.empty()) {
        EXPECT_EQ(run.result, failure(s.refusal));
        EXPECT_EQ(repository_view(h.repo), before);
        return;
    }
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed)) << run.result.error().display();
    EXPECT_EQ(message_labels(run.statuses), std::vector<std::string>{"Aborting operation..."});
    EXPECT_FALSE(std::filesystem::exists(h.repo.git_dir() / "AUTO_MERGE"));
    twin.repo().git(s.git_abort);
    if (s.kept_by_us) s.kept_by_us(twin.repo());
    EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
    // Nothing left behind, not even the empty folder of a gitlink the abort removes.
    EXPECT_EQ(empty_folders(h.repo), empty_folders(twin.repo()));
    EXPECT_EQ(state_files(h.repo), "");
    EXPECT_EQ(state_files(twin.repo()), "");
    EXPECT_EQ(h.repo.git({"stash", "list"}), twin.repo().git({"stash", "list"}));
}

}  // namespace

// Each operation is produced by git itself; our abort must leave the repository exactly as
// `git <op> --abort` leaves the twin: HEAD, references, index, files, no state files, the
// user's unrelated edits kept where git keeps them and a rebase's stashed changes restored.
TEST(AbortExternal, EqualsGitAbort) {
    std::vector<Scenario> all = stopped_operations();
    std::ranges::move(shape_stop_scenarios(), std::back_inserter(all));
    for (const auto& s : all) {
        SCOPED_TRACE(s.name);
        expect_abort_equals_git(s);
    }
}

// A rebase that began on a detached HEAD ends detached at its original commit.
TEST(AbortExternal, DetachedRebaseEndsDetached) {
    Harness h;
    const auto c = fork(h.repo);
    h.repo.git({"checkout", "-q", "--detach", "main"});
    stopped(h.repo, {"rebase", "other"});
    auto run = run_command(h, abort_command(), {abort_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(h.repo.git_result({"symbolic-ref", "-q", "HEAD"}).exit_code, 1);
    EXPECT_EQ(h.repo.head(), c.ours);
    EXPECT_TRUE(has_line(run.lines, "info Aborting Rebase/Cherry-Pick. Restoring HEAD to 'detached HEAD' (commit " +
                                        c.ours + ")."));
    EXPECT_TRUE(has_line(run.lines, "info Successfully re-attached HEAD to detached HEAD for abort for oid " + c.ours));
}

// Commits made on top of a stopped cherry-pick sequence are never rewound: refused, nothing
// changes, and git can still finish or abort the sequence.
TEST(AbortExternal, SequenceWithCommitsMadeMeanwhileIsRefused) {
    Harness h;
    const auto c = fork(h.repo);
    stopped(h.repo, {"cherry-pick", c.extra, c.theirs});
    const auto tree = h.repo.rev_parse("HEAD^{tree}");
    const auto made = h.repo.git({"commit-tree", tree, "-p", "HEAD", "-m", "made meanwhile"});
    h.repo.git({"update-ref", "refs/heads/main", made});
    const auto before = repository_view(h.repo);
    const auto state_before = state_files(h.repo);
    auto run = run_command(h, abort_command(), {abort_log()});
    ASSERT_FALSE(run.result);
    EXPECT_NE(error_text(run.result.error()).find("Cannot abort the cherry-pick: HEAD moved to"), std::string::npos)
        << run.result.error().display();
    EXPECT_EQ(repository_view(h.repo), before);
    EXPECT_EQ(state_files(h.repo), state_before);
    EXPECT_EQ(h.repo.rev_parse("refs/heads/main"), made);
}

// Nothing in progress: refused as git refuses ("There is no merge to abort"), nothing changed.
TEST(AbortExternal, CleanRepositoryIsRefusedAsNothingToAbort) {
    Harness h;
    h.repo.commit_file("a.txt", "1\n", "one");
    h.repo.write_file("a.txt", "edited\n");
    const auto before = repository_view(h.repo);
    auto run = run_command(h, abort_command(), {abort_log()});
    EXPECT_EQ(run.result, failure(std::string(git_logic::operations::kNothingToAbortText)));
    EXPECT_TRUE(has_line(run.lines, "warning 'Abort' called, but repository is already in a clean state. No action taken."));
    EXPECT_TRUE(has_line(run.lines, "info Repository state: Clean"));
    EXPECT_EQ(message_labels(run.statuses), std::vector<std::string>{"Aborting operation..."});
    EXPECT_EQ(repository_view(h.repo), before);
}

// States that cannot be aborted here, and state files that cannot be read, change nothing.
TEST(AbortExternal, UnreadableOrUnsupportedStatesChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(const TempRepo&)> build;
        std::string error_prefix;
    };
    const std::vector<Case> cases{
        {"bisect",
         [](const TempRepo& repo) {
             fork(repo);
             repo.git({"bisect", "start"});
         },
         "The repository is in an unsupported state (Bisect) that cannot be automatically aborted."},
        {"two ids in MERGE_HEAD",
         [](const TempRepo& repo) {
             const auto c = fork(repo);
             stopped(repo, {"merge", "-q", "--no-edit", "other"});
             repo.write_file(".git/MERGE_HEAD", c.theirs + "\n" + c.extra + "\n");
         },
         "Failed to parse merge_head_oid: "},
        {"MERGE_MSG missing",
         [](const TempRepo& repo) {
             fork(repo);
             stopped(repo, {"merge", "-q", "--no-edit", "other"});
             repo.remove_file(".git/MERGE_MSG");
         },
         "Failed to read MERGE_MSG state file: "},
        {"rebase-apply without a rebase",
         [](const TempRepo& repo) {
             fork(repo);
             repo.write_file(".git/rebase-apply/next", "1\n");
         },
         "The repository is in an unsupported state (ApplyMailboxOrRebase) that cannot be automatically aborted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.build(h.repo);
        const auto before = repository_view(h.repo);
        const auto state_before = state_files(h.repo);
        auto run = run_command(h, abort_command(), {abort_log()});
        ASSERT_FALSE(run.result);
        EXPECT_EQ(error_text(run.result.error()).rfind(c.error_prefix, 0), 0u) << run.result.error().display();
        EXPECT_EQ(repository_view(h.repo), before);
        EXPECT_EQ(state_files(h.repo), state_before);
    }
}

// A merge abort with surrounding blanks in the state files and an empty MERGE_MSG still parses.
TEST(AbortExternal, StateFilesWithBlanksParse) {
    Harness h;
    const auto c = fork(h.repo);
    stopped(h.repo, {"merge", "-q", "--no-edit", "other"});
    h.repo.write_file(".git/MERGE_HEAD", "  " + c.extra + "  \r\n");
    h.repo.write_file(".git/MERGE_MSG", "");
    Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());
    auto run = run_command(h, abort_command(), {abort_log()});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed)) << run.result.error().display();
    EXPECT_TRUE(has_line(run.lines, "info Attempting to abort operation. Parsed state: Merge { original_head_oid: " +
                                        c.ours.substr(0, 7) + ", merge_head_oid: " + c.extra.substr(0, 7) +
                                        ", merge_head_ref: \"\" }"));
    twin.repo().git({"reset", "-q", "--merge"});
    EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
}

// The folder sub, whose tracked sub/d.txt the stopped operation changed, replaced by the user's
// own file sub: every abort refuses before anything changes (the file would be lost), as git's
// reset --merge refuses ("Entry 'sub/d.txt' not uptodate. Cannot merge."). git's rebase abort
// (a hard reset) replaces the file by the folder, and the file is lost; ours refuses there too.
TEST(AbortExternal, FileWhereAFolderWasIsNeverDestroyed) {
    struct Stop {
        const char* name;
        std::function<void(const TempRepo&)> stop;
        std::vector<std::string> git_abort;
        bool git_refuses = true;
    };
    const std::vector<Stop> stops{
        {"merge", [](const TempRepo& r) { stopped(r, {"merge", "-q", "--no-edit", "other"}); }, {"merge", "--abort"}},
        {"cherry-pick", [](const TempRepo& r) { stopped(r, {"cherry-pick", "other~1"}); }, {"cherry-pick", "--abort"}},
        {"cherry-pick sequence", [](const TempRepo& r) { stopped(r, {"cherry-pick", "other~1", "other"}); },
         {"cherry-pick", "--abort"}},
        {"revert",
         [](const TempRepo& r) {
             r.write_file("conflict.txt", "r1\n");
             r.write_file("sub/d.txt", "d r1\n");
             r.commit_all("r1");
             r.commit_file("conflict.txt", "r2\n", "r2");
             stopped(r, {"revert", "--no-edit", "HEAD~1"});
         },
         {"revert", "--abort"}},
        {"rebase",
         [](const TempRepo& r) {
             r.checkout("other");
             stopped(r, {"rebase", "main"});
         },
         {"rebase", "--abort"}, false},
    };
    for (const auto& s : stops) {
        SCOPED_TRACE(s.name);
        Harness h;
        fork(h.repo, true);
        s.stop(h.repo);
        ASSERT_EQ(h.repo.git({"diff", "--cached", "--name-only", "--", "sub"}), "sub/d.txt");
        std::filesystem::remove_all(h.repo.path() / "sub");
        h.repo.write_file("sub", "mine, where the folder was\n");
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());
        const auto before = repository_view(h.repo);
        const auto state_before = state_files(h.repo);

        auto run = run_command(h, abort_command(), {abort_log()});
        EXPECT_EQ(run.result, failure("Cannot restore 'sub/d.txt': 'sub' is a file where its folder should be, and it "
                                      "would be lost. Move or remove it first."))
            << (run.result ? "completed" : run.result.error().display());
        EXPECT_EQ(repository_view(h.repo), before);
        EXPECT_EQ(state_files(h.repo), state_before);
        EXPECT_EQ(h.repo.read_file("sub"), "mine, where the folder was\n");
        EXPECT_FALSE(std::filesystem::exists(h.repo.git_dir() / "index.lock"));

        if (!s.git_refuses) continue;
        const auto git = twin.repo().git_result(s.git_abort);
        EXPECT_NE(git.exit_code, 0) << "git aborted over the file";
        EXPECT_EQ(twin.repo().read_file("sub"), "mine, where the folder was\n");
    }
}

// A rebase stopped by git, aborted by us through the same reset as the other aborts: what git
// refuses is refused (an untracked file a later commit of the branch adds), and so is a branch
// another program moved during the stop (re-attaching HEAD would stage the reverse of that
// work; git would move the branch back over it); nothing changes either way.
TEST(AbortExternal, RebaseAbortRefusesWithNothingChanged) {
    struct Case {
        const char* name;
        std::function<void(const TempRepo&)> meanwhile;
        std::string refusal;
        std::string git_refusal;  // empty: git goes through
    };
    const std::vector<Case> cases{
        {"untracked file a later commit adds",
         [](const TempRepo& r) { r.write_file("added.txt", "the user's own text\n"); },
         "Cannot restore 'added.txt': an untracked file is in the way. Move or remove it first.",
         "untracked working tree files would be overwritten"},
        {"branch moved by another program",
         [](const TempRepo& r) {
             const auto moved = r.git({"commit-tree", "-p", "refs/heads/other", "-m", "made elsewhere",
                                       "refs/heads/other^{tree}"});
             r.git({"update-ref", "refs/heads/other", moved});
         },
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        fork(h.repo);
        h.repo.checkout("other");
        stopped(h.repo, {"rebase", "main"});
        c.meanwhile(h.repo);
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());
        const auto before = repository_view(h.repo);
        const auto state_before = state_files(h.repo);
        const auto refs_before = h.repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});

        auto run = run_command(h, abort_command(), {abort_log()});
        if (run.result) {
            ADD_FAILURE() << "the abort went through";
            continue;
        }
        const std::string text = error_text(run.result.error());
        if (!c.refusal.empty()) {
            EXPECT_EQ(text, c.refusal);
        } else {
            EXPECT_EQ(text.rfind("Cannot abort the rebase: branch 'other' was moved to ", 0), 0u) << text;
        }
        EXPECT_EQ(repository_view(h.repo), before);
        EXPECT_EQ(state_files(h.repo), state_before);
        EXPECT_EQ(h.repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}), refs_before);
        if (!c.git_refusal.empty()) {
            const auto git = twin.repo().git_result({"rebase", "--abort"});
            EXPECT_NE(git.exit_code, 0);
            EXPECT_NE(git.err.find(c.git_refusal), std::string::npos) << git.err;
        }
    }
}
