// Which references an operation may move: every operation that moves a branch refuses, before
// anything changes, a tag, a remote-tracking branch, a detached HEAD and a branch another
// worktree has checked out, as `git branch -f` refuses them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "operation_run_support.hpp"

using namespace operation_run;

namespace {

sc::ObjectId id_of(const std::string& hex) { return write_ops_test::oid(hex); }

// main: base, c1, c2, c3; feature (from base): f1. The targets all point at c2: the tag v1,
// origin/main, and the branch "linked", checked out in a linked worktree beside the repository.
struct Targets {
    Harness h;
    test_support::TempDir linked_dir{"stravel-linked"};
    std::filesystem::path linked;
    std::string base, c1, c2, c3, f1;

    Targets() {
        auto& r = h.repo;
        base = r.commit_file("a.txt", "base\n", "base");
        c1 = r.commit_file("b.txt", "one\n", "c1");
        c2 = r.commit_file("c.txt", "two\n", "c2");
        c3 = r.commit_file("d.txt", "three\n", "c3");
        r.git({"branch", "feature", base});
        r.checkout("feature");
        f1 = r.commit_file("e.txt", "feature\n", "f1");
        r.checkout("main");
        r.git({"tag", "v1", c2});
        r.git({"update-ref", "refs/remotes/origin/main", c2});
        linked = linked_dir.path() / "wt";
        r.git({"worktree", "add", "-q", "-b", "linked", linked.string(), c2});
    }
    // What must not change: this repository, and the linked worktree as git shows it.
    std::string view() const {
        const auto wt = test_support::TempRepo::at(linked);
        return repository_view(h.repo) + "\nlinked:\n" + wt.git({"status", "--porcelain"}) + wt.git({"rev-parse", "HEAD"}) +
               wt.git({"symbolic-ref", "HEAD"});
    }
};

struct Target {
    const char* name;
    std::string ref;
    std::function<void(Targets&)> setup;  // HEAD detached at c2, say
    std::string error;                     // "" : the guard's wording for ref, filled below
};

std::vector<Target> targets(const Targets& t) {
    return {
        {"a tag", "refs/tags/v1", {}, "Cannot move 'refs/tags/v1': only local branches (refs/heads/...) can be moved"},
        {"a remote-tracking branch", "refs/remotes/origin/main", {},
         "Cannot move 'refs/remotes/origin/main': only local branches (refs/heads/...) can be moved"},
        {"a detached HEAD", "HEAD", [](Targets& x) { x.h.repo.git({"checkout", "-q", "--detach", x.c2}); },
         "Cannot move 'HEAD': only local branches (refs/heads/...) can be moved"},
        {"a branch checked out in a linked worktree", "refs/heads/linked", {},
         "cannot force update the branch 'linked' checked out at '" + t.linked.string() + "'"},
    };
}

struct MovingOperation {
    const char* name;
    std::function<sc::RepositoryCommand(const Targets&, const std::string& target)> command;
    std::string cherry_pick_prefix;  // the replay's own refusal of a non-local target
};

}  // namespace

TEST(BranchGuard, EveryOperationRefusesTargetsThatMustNotMove) {
    const std::vector<MovingOperation> operations{
        {"fast-forward",
         [](const Targets&, const std::string& target) -> sc::RepositoryCommand {
             return rc::FastForwardBranch{{sc::BranchRef(target), sc::BranchRef("refs/heads/main")}};
         }},
        {"reword",
         [](const Targets& t, const std::string& target) -> sc::RepositoryCommand {
             return rc::SplitOrRewordCommit{sc::SplitOrRewordCommitArgs{
                 id_of(t.c1), {"c1 reworded", ""}, {"unused", ""}, {}, sc::BranchRef(target)}};
         }},
        {"cherry-pick",
         [](const Targets& t, const std::string& target) -> sc::RepositoryCommand {
             sc::CherryPickArgs args;
             args.commit_ids = {id_of(t.f1)};
             args.target_branch_ref = sc::BranchRef(target);
             return rc::CherryPickCommits{std::move(args)};
         },
         "rewrite"},
        {"reorder",
         [](const Targets& t, const std::string& target) -> sc::RepositoryCommand {
             sc::ReorderCommitsArgs args;
             args.commit_ids_to_move = {id_of(t.c2)};
             args.target_commit_id = id_of(t.c1);
             args.placement = "before";
             args.target_branch_ref = sc::BranchRef(target);
             return rc::ReorderCommits{std::move(args)};
         },
         "rewrite"},
    };
    for (const auto& op : operations) {
        for (std::size_t i = 0; i < 4; ++i) {
            Targets t;
            const Target target = targets(t)[i];
            SCOPED_TRACE(std::string(op.name) + " of " + target.name);
            if (target.setup) target.setup(t);
            const auto before = t.view();
            auto run = run_command(t.h, op.command(t, target.ref));
            ASSERT_FALSE(run.result) << "the operation moved " << target.ref;
            std::string expected = target.error;
            // The replays name their own refusal of a reference that is not a local branch.
            if (!op.cherry_pick_prefix.empty() && expected.starts_with("Cannot move"))
                expected = "Cannot rewrite '" + target.ref + "': only local branches (refs/heads/...) can be rewritten";
            EXPECT_NE(error_text(run.result.error()).find(expected), std::string::npos) << run.result.error().display();
            EXPECT_EQ(t.view(), before);
        }
    }
}

// The wording for a branch another worktree holds is git's own, from either side.
TEST(BranchGuard, LinkedWorktreeRefusalMatchesGitBranchForce) {
    Targets t;
    const auto wt = test_support::TempRepo::at(t.linked);
    const auto git_here = t.h.repo.git_result({"branch", "-f", "linked", t.c3});
    const auto git_there = wt.git_result({"branch", "-f", "main", t.c1});
    ASSERT_NE(git_here.exit_code, 0);
    ASSERT_NE(git_there.exit_code, 0);
    const auto before = t.view();

    auto here = run_command(t.h, rc::FastForwardBranch{{sc::BranchRef("refs/heads/linked"), sc::BranchRef("refs/heads/main")}});
    ASSERT_FALSE(here.result);
    EXPECT_EQ("fatal: " + error_text(here.result.error()) + "\n", git_here.err);

    // From inside the linked worktree, the main worktree's branch is the one refused.
    Harness from_linked;
    from_linked.repo = test_support::TempRepo::at(t.linked);
    auto there = run_command(from_linked, rc::SplitOrRewordCommit{sc::SplitOrRewordCommitArgs{
                                              id_of(t.c1), {"c1 reworded", ""}, {"unused", ""}, {}, sc::BranchRef("refs/heads/main")}});
    ASSERT_FALSE(there.result);
    EXPECT_EQ("fatal: " + error_text(there.result.error()) + "\n", git_there.err);
    EXPECT_EQ(t.view(), before);

    // The linked worktree's own branch moves from there as anywhere else.
    auto own = run_command(from_linked, rc::FastForwardBranch{{sc::BranchRef("refs/heads/linked"), sc::BranchRef("refs/heads/main")}});
    EXPECT_EQ(own.result, Result<RunOutcome>(RunOutcome::Completed)) << (own.result ? "" : own.result.error().display());
    EXPECT_EQ(t.h.repo.rev_parse("refs/heads/linked"), t.c3);
    EXPECT_EQ(wt.status_porcelain(), "");
}

// HEAD's own branch moves although another worktree (added with --force) has it checked out
// too, as `git reset --soft` and `git rebase` move it there; that worktree's files stay as they
// are. A detached HEAD moves as well.
TEST(BranchGuard, OwnBranchMovesWhileAnotherWorktreeAlsoHoldsIt) {
    Targets t;
    test_support::TempDir second("stravel-linked");
    const auto path = second.path() / "also-main";
    t.h.repo.git({"worktree", "add", "-q", "--force", path.string(), "main"});
    const auto other = test_support::TempRepo::at(path);
    const auto other_files = other.git({"ls-files", "-s"});

    sc::ReorderCommitsArgs args;
    args.commit_ids_to_move = {id_of(t.c2)};
    args.target_commit_id = id_of(t.c1);
    args.placement = "before";
    args.target_branch_ref = sc::BranchRef("refs/heads/main");
    auto reorder = run_command(t.h, rc::ReorderCommits{std::move(args)});
    ASSERT_EQ(reorder.result, Result<RunOutcome>(RunOutcome::Completed)) << (reorder.result ? "" : reorder.result.error().display());
    const auto order = t.h.repo.git({"log", "--format=%s", "main"});
    EXPECT_EQ(order, "c3\nc1\nc2\nbase");
    EXPECT_EQ(other.git({"ls-files", "-s"}), other_files);

    // Undo is `git reset --soft HEAD~` here: main goes back one commit, HEAD still names it.
    const auto tip = t.h.repo.rev_parse("refs/heads/main");
    auto run = run_command(t.h, rc::UndoCommit{{id_of(tip)}});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed)) << (run.result ? "" : run.result.error().display());
    EXPECT_EQ(t.h.repo.rev_parse("refs/heads/main"), t.h.repo.rev_parse(tip + "~1"));
    EXPECT_EQ(t.h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(other.git({"ls-files", "-s"}), other_files);

    t.h.repo.git({"reset", "-q", "--hard"});
    t.h.repo.git({"checkout", "-q", "--detach", "main"});
    const auto detached_tip = t.h.repo.head();
    auto detached = run_command(t.h, rc::UndoCommit{{id_of(detached_tip)}});
    EXPECT_EQ(detached.result, Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(t.h.repo.head(), t.h.repo.rev_parse(detached_tip + "~1"));
}

// A switch onto a branch another worktree has checked out is refused with git's words before
// any file is written (the file the switch would remove keeps its inode), whether HEAD is
// attached or detached; the linked worktree keeps its branch alone.
TEST(BranchGuard, SwitchOntoABranchOfAnotherWorktreeIsRefusedFirst) {
    const std::vector<std::pair<const char*, std::function<void(Targets&)>>> heads{
        {"HEAD on main", [](Targets&) {}},
        {"HEAD detached", [](Targets& t) { t.h.repo.git({"checkout", "-q", "--detach", t.c3}); }},
        {"HEAD detached at the branch's commit", [](Targets& t) { t.h.repo.git({"checkout", "-q", "--detach", t.c2}); }},
    };
    for (const auto& [name, setup] : heads) {
        SCOPED_TRACE(name);
        Targets t;
        setup(t);
        const auto git_says = t.h.repo.git_result({"switch", "linked"});
        ASSERT_NE(git_says.exit_code, 0);
        const auto before = t.view();
        struct stat held {};
        const bool has_d = ::stat((t.h.repo.path() / "d.txt").c_str(), &held) == 0;

        auto run = run_command(t.h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/linked")}});
        ASSERT_FALSE(run.result) << "the switch went through";
        EXPECT_EQ("fatal: " + error_text(run.result.error()) + "\n", git_says.err);
        EXPECT_EQ(t.view(), before);
        struct stat after {};
        if (has_d) {
            ASSERT_EQ(::stat((t.h.repo.path() / "d.txt").c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, held.st_ino) << "d.txt was removed and put back";
        }
    }
}
