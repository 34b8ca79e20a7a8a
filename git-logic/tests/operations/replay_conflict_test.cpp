// A paused replay and the user's decisions: resolving in memory, checking the conflict out to
// disk and resolving there, discarding while paused, aborting at every stage, and a branch
// moved by another program meanwhile. git on a twin copy is the reference for results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay_test_support.hpp"

namespace {

using namespace replay_test;

std::string numbered(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

std::string with_line(int n, const std::string& text, int count = 20) {
    std::string s;
    for (int i = 1; i <= count; ++i) s += (i == n ? text : "line " + std::to_string(i)) + "\n";
    return s;
}

// main and feature both change line 10 of a.txt; feature's first commit also changes b.txt
// at its start, which main changed at its end (a clean merge), and its second commit adds
// c.txt. Picking both onto main conflicts on the first.
struct Fixture {
    TempRepo repo;
    std::string base, main_tip, conflicting, second;

    Fixture() {
        repo.write_file("a.txt", numbered(1, 20));
        repo.write_file("b.txt", numbered(1, 20));
        base = repo.commit_all("base");
        repo.branch("feature");
        repo.write_file("a.txt", with_line(10, "main 10"));
        repo.write_file("b.txt", with_line(20, "main 20"));
        main_tip = repo.commit_all("main side");
        repo.checkout("feature");
        repo.write_file("a.txt", with_line(10, "feature 10"));
        repo.write_file("b.txt", with_line(1, "feature 1"));
        conflicting = repo.commit_all("feature conflicting\n\nwith a body");
        second = repo.commit_file("c.txt", "c\n", "feature second");
        repo.checkout("main");
    }
    sc::RepositoryCommand pick(std::string target = "refs/heads/main") const {
        return cherry_pick({conflicting, second}, std::move(target));
    }
};

sc::FileModificationIntent resolve(const std::string& path, sc::ResolutionStrategy strategy) {
    return {path, std::nullopt,
            sc::modification_action::AddOrUpdate{sc::content_source::ConflictFromConflictData{strategy}}};
}

sc::FileModificationIntent from_workspace(const std::string& path) {
    return {path, std::nullopt, sc::modification_action::AddOrUpdate{sc::content_source::FromWorkspace{}}};
}

sc::CommitMessage message(const TempRepo& repo, const std::string& id) {
    return {repo.git({"log", "-1", "--format=%s", id}), repo.git({"log", "-1", "--format=%b", id})};
}

// git's own run of the same picks, resolving the conflict with one side.
void git_pick_with_side(const Fixture& f, const TempRepo& g, const char* side) {
    EXPECT_NE(g.git_result({"cherry-pick", f.conflicting}).exit_code, 0);
    g.git({"checkout", side, "--", "a.txt"});
    g.git({"add", "a.txt"});
    g.git({"cherry-pick", "--continue"});
    g.git({"cherry-pick", f.second});
}

TEST(ReplayConflict, PauseDescribesTheConflictAndPublishesIt) {
    Fixture f;
    const auto before = snapshot(f.repo);
    auto run = run_command(f.repo, f.pick(), [](const auto&, int) { return sc::UserAction(sc::user_action::Abort{}); });
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    EXPECT_EQ(*run.result, ops::RunOutcome::Cancelled);
    ASSERT_EQ(run.pauses.size(), 1u);
    const auto* reason = std::get_if<sc::pause_reason::InMemConflict>(&run.pauses[0].reason);
    ASSERT_NE(reason, nullptr);
    EXPECT_FALSE(run.pauses[0].filesystem_changed);
    EXPECT_EQ(reason->current_step, 1u);
    EXPECT_EQ(reason->total_steps, 2u);
    EXPECT_EQ(reason->commit_being_applied_oid, oid(f.conflicting));
    EXPECT_EQ(reason->original_parent_oid, oid(f.main_tip));
    EXPECT_EQ(reason->metadata.ours, sc::ConflictSide(sc::conflict_side::Branch{"main", oid(f.main_tip)}));
    EXPECT_EQ(reason->metadata.theirs, sc::ConflictSide(sc::conflict_side::Commit{oid(f.conflicting), "feature conflicting"}));
    EXPECT_EQ(reason->metadata.operation, sc::ConflictOperation::CherryPick);
    ASSERT_EQ(reason->changed_files.size(), 2u);
    EXPECT_EQ(reason->changed_files[0].path, "a.txt");
    EXPECT_TRUE(std::holds_alternative<sc::conflict_status::Conflicted>(reason->changed_files[0].conflict_status));
    EXPECT_EQ(reason->changed_files[1].path, "b.txt");
    ASSERT_TRUE(run.published.has_value());
    EXPECT_EQ(run.published->commit_being_applied_oid, oid(f.conflicting));
    EXPECT_EQ(run.published->changed_files.size(), 2u);
    // An abort after an in-memory conflict changes nothing.
    expect_unchanged(before, f.repo);
}

// Every conflicted file resolved with one side in memory; the file the commit changed cleanly
// takes the merged content (both sides' edits), as git's does.
TEST(ReplayConflict, InMemoryResolutionMatchesGit) {
    for (const auto& [strategy, side] : std::vector<std::pair<sc::ResolutionStrategy, const char*>>{
             {sc::ResolutionStrategy::Theirs, "--theirs"}, {sc::ResolutionStrategy::Ours, "--ours"}}) {
        SCOPED_TRACE(side);
        Fixture f;
        Twin twin(f.repo);
        auto run = run_command(f.repo, f.pick(), [&](const auto&, int i) -> std::optional<sc::UserAction> {
            if (i > 0) return std::nullopt;
            return sc::user_action::ContinueAfterInMemResolution{{resolve("a.txt", strategy)},
                                                                  message(f.repo, f.conflicting)};
        });
        ASSERT_TRUE(run.result.has_value()) << error_text(run);
        EXPECT_EQ(*run.result, ops::RunOutcome::Completed);
        EXPECT_EQ(run.pauses.size(), 1u);
        git_pick_with_side(f, twin.repo(), side);
        EXPECT_EQ(describe_range(f.repo, f.main_tip + "..main"), describe_range(twin.repo(), f.main_tip + "..main"));
        EXPECT_EQ(f.repo.read_file("b.txt"), with_line(1, "feature 1", 19) + "main 20\n");
        EXPECT_EQ(f.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
        EXPECT_EQ(f.repo.status_porcelain(), "");
    }
}

// The conflicting commit also makes a script executable, adds a link and a submodule, and
// makes a conflicted file executable: the resolved commit keeps every mode as git's does
// (the link stays a link, the submodule a submodule; with theirs, the conflicted file's own
// mode change too).
TEST(ReplayConflict, InMemoryResolutionKeepsModesAsGit) {
    for (const auto& [strategy, side] : std::vector<std::pair<sc::ResolutionStrategy, const char*>>{
             {sc::ResolutionStrategy::Ours, "--ours"}, {sc::ResolutionStrategy::Theirs, "--theirs"}}) {
        SCOPED_TRACE(side);
        TempRepo repo;
        repo.write_file("f", numbered(1, 20));
        repo.write_file("tool.sh", "echo tool\n");
        repo.write_file("mode.sh", numbered(1, 20));
        const auto base = repo.commit_all("base");
        repo.branch("feature");
        repo.write_file("f", with_line(10, "main 10"));
        repo.write_file("mode.sh", with_line(1, "main 1"));
        const auto main_tip = repo.commit_all("main side");
        repo.checkout("feature");
        repo.write_file("f", with_line(10, "feature 10"));
        repo.write_file("tool.sh", "echo tool\n", true);
        repo.write_file("mode.sh", with_line(1, "feature 1"), true);
        repo.write_symlink("lnk", "f");
        repo.git({"add", "-A"});
        repo.git({"update-index", "--add", "--cacheinfo", "160000," + base + ",sub"});
        repo.git({"commit", "-qm", "modes and links"});
        const auto pick = repo.head();
        repo.checkout("main");
        Twin twin(repo);

        auto run = run_command(repo, cherry_pick({pick}, "refs/heads/main"),
                               [&](const auto&, int i) -> std::optional<sc::UserAction> {
                                   if (i > 0) return std::nullopt;
                                   return sc::user_action::ContinueAfterInMemResolution{
                                       {resolve("f", strategy), resolve("mode.sh", strategy)}, message(repo, pick)};
                               });
        ASSERT_TRUE(run.result.has_value()) << error_text(run);
        EXPECT_EQ(*run.result, ops::RunOutcome::Completed);

        const TempRepo& g = twin.repo();
        EXPECT_NE(g.git_result({"cherry-pick", pick}).exit_code, 0);
        g.git({"checkout", side, "--", "f", "mode.sh"});
        g.git({"add", "f", "mode.sh"});
        g.git({"-c", "core.editor=true", "cherry-pick", "--continue"});
        EXPECT_EQ(repo.git({"ls-tree", "-r", "main"}), g.git({"ls-tree", "-r", "main"}));
        EXPECT_EQ(describe_range(repo, main_tip + "..main"), describe_range(g, main_tip + "..main"));
    }
}

// Checkout to disk: git sees a cherry-pick in progress with the conflicted path; the user
// resolves in the working tree and continues; the rest of the replay finishes on main.
TEST(ReplayConflict, ResolveOnDiskAndContinue) {
    // The user may stage the resolution with git or leave it in the working tree; the branch the
    // user had checked out is checked out again at the end, whichever branch was picked onto.
    struct Case {
        const char* name;
        bool staged;
        std::function<void(const Fixture&)> setup;
        std::string head_at_end;  // what `git symbolic-ref HEAD` or `git rev-parse HEAD` says
    };
    const std::vector<Case> cases = {
        {"on the target branch, not staged", false, [](const Fixture&) {}, "refs/heads/main"},
        {"on the target branch, staged", true, [](const Fixture&) {}, "refs/heads/main"},
        {"on another branch", false,
         [](const Fixture& f) { f.repo.git({"checkout", "-q", "-b", "elsewhere", f.base}); }, "refs/heads/elsewhere"},
        {"detached at another commit", true, [](const Fixture& f) { f.repo.git({"checkout", "-q", "--detach", f.base}); },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(f);
        const std::string start_head = f.repo.head();
        Twin twin(f.repo);
        std::string status_while_paused, unmerged_while_paused, head_while_paused;
        auto run = run_command(f.repo, f.pick(), [&](const sc::processor_status::Paused& p, int i)
                                                     -> std::optional<sc::UserAction> {
            if (i == 0) return sc::user_action::CheckoutConflictToDisk{};
            if (i != 1) return std::nullopt;
            EXPECT_TRUE(p.filesystem_changed);
            const auto* disk = std::get_if<sc::pause_reason::InternalDiskConflict>(&p.reason);
            EXPECT_NE(disk, nullptr);
            if (disk) {
                EXPECT_EQ(disk->commit_being_applied_oid, oid(f.conflicting));
            }
            status_while_paused = f.repo.git({"status"});
            unmerged_while_paused = f.repo.git({"diff", "--name-only", "--diff-filter=U"});
            head_while_paused = f.repo.head();
            f.repo.write_file("a.txt", with_line(10, "resolved 10"));
            if (c.staged) f.repo.git({"add", "-A"});
            return sc::user_action::ContinueAfterInternalDiskResolution{
                {from_workspace("a.txt"), from_workspace("b.txt")}, message(f.repo, f.conflicting)};
        });
        ASSERT_TRUE(run.result.has_value()) << error_text(run);
        EXPECT_EQ(*run.result, ops::RunOutcome::Completed);
        EXPECT_NE(status_while_paused.find("Cherry-pick currently in progress"), std::string::npos)
            << status_while_paused;
        EXPECT_EQ(unmerged_while_paused, "a.txt");
        EXPECT_EQ(head_while_paused, f.main_tip);

        // git picks on main and then checks out again what the user had.
        const TempRepo& g = twin.repo();
        g.git({"checkout", "-q", "main"});
        EXPECT_NE(g.git_result({"cherry-pick", f.conflicting}).exit_code, 0);
        g.write_file("a.txt", with_line(10, "resolved 10"));
        g.git({"add", "a.txt"});
        g.git({"cherry-pick", "--continue"});
        g.git({"cherry-pick", f.second});
        if (c.head_at_end.empty()) g.git({"checkout", "-q", "--detach", start_head});
        else if (c.head_at_end != "refs/heads/main") g.git({"checkout", "-q", c.head_at_end.substr(11)});
        EXPECT_EQ(describe_range(f.repo, f.main_tip + "..main"), describe_range(g, f.main_tip + "..main"));
        if (c.head_at_end.empty()) {
            EXPECT_NE(f.repo.git_result({"symbolic-ref", "-q", "HEAD"}).exit_code, 0);
            EXPECT_EQ(f.repo.head(), start_head);
        } else {
            EXPECT_EQ(f.repo.git({"symbolic-ref", "HEAD"}), c.head_at_end);
        }
        EXPECT_EQ(f.repo.rev_parse("HEAD^{tree}"), g.rev_parse("HEAD^{tree}"));
        EXPECT_EQ(f.repo.git({"ls-files", "-s"}), g.git({"ls-files", "-s"}));
        EXPECT_EQ(files_below(f.repo.path(), f.repo.git_dir()), files_below(g.path(), g.git_dir()));
        EXPECT_EQ(f.repo.status_porcelain(), "");
        EXPECT_FALSE(std::filesystem::exists(f.repo.git_dir() / "sequencer"));
        EXPECT_FALSE(std::filesystem::exists(f.repo.git_dir() / "CHERRY_PICK_HEAD"));
    }
}

// Abort after the conflict was checked out restores HEAD, index, files and state files
// exactly, from a branch, from a detached HEAD, and for a target that is not HEAD's branch.
TEST(ReplayConflict, AbortAfterCheckoutRestoresEverything) {
    struct Start {
        const char* name;
        std::function<void(const Fixture&)> setup;
        std::string target;
    };
    const std::vector<Start> starts = {
        {"on the target branch", [](const Fixture&) {}, "refs/heads/main"},
        {"detached at the target's tip", [](const Fixture& f) { f.repo.git({"checkout", "-q", "--detach", "main"}); },
         "refs/heads/main"},
        {"on another branch",
         [](const Fixture& f) {
             f.repo.git({"checkout", "-q", "-b", "elsewhere", f.base});
             f.repo.write_file("ignored.log", "kept\n");
             f.repo.write_file(".git/info/exclude", "*.log\n");
         },
         "refs/heads/main"},
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.name);
        Fixture f;
        s.setup(f);
        const auto before = snapshot(f.repo);
        bool was_on_disk = false;
        auto run = run_command(f.repo, f.pick(s.target), [&](const auto& p, int i) -> std::optional<sc::UserAction> {
            if (i == 0) return sc::user_action::CheckoutConflictToDisk{};
            was_on_disk = std::holds_alternative<sc::pause_reason::InternalDiskConflict>(p.reason) &&
                          f.repo.git({"diff", "--name-only", "--diff-filter=U"}) == "a.txt";
            return sc::user_action::Abort{};
        });
        ASSERT_TRUE(run.result.has_value()) << error_text(run);
        EXPECT_EQ(*run.result, ops::RunOutcome::Cancelled);
        EXPECT_TRUE(was_on_disk);
        expect_unchanged(before, f.repo);
    }
}

// Discarding while paused: in memory it pauses again with the same conflict; on disk it
// throws the checked-out conflict away but stays paused on disk; an abort then restores all.
TEST(ReplayConflict, DiscardWhilePausedPausesAgain) {
    Fixture f;
    const auto before = snapshot(f.repo);
    std::vector<std::string> unmerged;
    auto run = run_command(f.repo, f.pick(), [&](const auto&, int i) -> std::optional<sc::UserAction> {
        switch (i) {
            case 0: return sc::user_action::DiscardWhilePaused{{}};
            case 1: return sc::user_action::CheckoutConflictToDisk{};
            case 2:
                f.repo.write_file("junk.txt", "junk\n");
                return sc::user_action::DiscardWhilePaused{{}};
            case 3:
                unmerged.push_back(f.repo.git({"diff", "--name-only", "--diff-filter=U"}));
                unmerged.push_back(f.repo.status_porcelain());
                return sc::user_action::Abort{};
            default: return std::nullopt;
        }
    });
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    EXPECT_EQ(*run.result, ops::RunOutcome::Cancelled);
    ASSERT_EQ(run.pauses.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<sc::pause_reason::InMemConflict>(run.pauses[1].reason));
    EXPECT_TRUE(run.pauses[1].filesystem_changed);
    EXPECT_TRUE(std::holds_alternative<sc::pause_reason::InternalDiskConflict>(run.pauses[3].reason));
    EXPECT_TRUE(run.pauses[3].filesystem_changed);
    EXPECT_EQ(unmerged, (std::vector<std::string>{"", ""}));
    expect_unchanged(before, f.repo);
}

// Cancelling while paused in memory ends the run with nothing changed.
TEST(ReplayConflict, CancelWhilePausedChangesNothing) {
    Fixture f;
    const auto before = snapshot(f.repo);
    auto run = run_command(f.repo, f.pick(), [](const auto&, int) { return std::nullopt; });
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    EXPECT_EQ(*run.result, ops::RunOutcome::Cancelled);
    expect_unchanged(before, f.repo);
}

// A cancellation that arrives before the first pass: nothing is replayed, nothing changes.
TEST(ReplayConflict, CancelBeforeTheFirstPassChangesNothing) {
    Fixture f;
    const auto before = snapshot(f.repo);
    auto run = run_command(f.repo, f.pick(), {}, true);
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    EXPECT_EQ(*run.result, ops::RunOutcome::Cancelled);
    EXPECT_TRUE(run.pauses.empty());
    expect_unchanged(before, f.repo);
}

// Another program moves the target branch while the replay is paused: the finish refuses,
// names both ids and moves nothing; with the target checked out, nothing is checked out either.
TEST(ReplayConflict, BranchMovedMeanwhileIsNotOverwritten) {
    for (const bool checked_out : {false, true}) {
        SCOPED_TRACE(checked_out ? "target checked out" : "target elsewhere");
        Fixture f;
        if (!checked_out) f.repo.git({"checkout", "-q", "-b", "elsewhere", f.base});
        // The other program's commit has main's tree, so the checked-out tree stays clean.
        const std::string moved =
            f.repo.git({"commit-tree", "-p", f.main_tip, "-m", "made elsewhere", f.main_tip + "^{tree}"});
        std::optional<RepoSnapshot> after_move;
        auto run = run_command(f.repo, f.pick(), [&](const auto&, int i) -> std::optional<sc::UserAction> {
            if (i > 0) return std::nullopt;
            f.repo.git({"update-ref", "refs/heads/main", moved});
            after_move = snapshot(f.repo);
            return sc::user_action::ContinueAfterInMemResolution{{resolve("a.txt", sc::ResolutionStrategy::Theirs)},
                                                                  message(f.repo, f.conflicting)};
        });
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(error_text(run),
                  "Generic: Reference 'refs/heads/main' was moved by another program: expected " + f.main_tip +
                      ", found " + moved + "; it was left unchanged");
        ASSERT_TRUE(after_move.has_value());
        expect_unchanged(*after_move, f.repo);
    }
}

// Another program moves the branch while its rewrite is paused on disk (a commit that adds
// other.txt). Abort would re-attach HEAD to that commit with the old tree's index and files,
// staging the reverse of its work: it is refused instead, naming both ids, with files, index,
// HEAD and the state files as they are, from the paused operation and from a later abort alike.
// git's own abort, which leaves the branch alone, still works.
TEST(ReplayConflict, AbortAfterAnotherProgramMovedTheBranchIsRefused) {
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "abort of the pause left on disk" : "abort of the paused operation");
        Fixture f;
        std::string moved;
        const auto move_main = [&] {
            const std::string blob = f.repo.git_result({"hash-object", "-w", "--stdin"}, "other\n").out.substr(0, 40);
            const std::string listing = f.repo.git({"ls-tree", f.main_tip}) + "\n100644 blob " + blob + "\tother.txt\n";
            const std::string tree = f.repo.git_result({"mktree"}, listing).out.substr(0, 40);
            moved = f.repo.git({"commit-tree", tree, "-p", f.main_tip, "-m", "other program"});
            f.repo.git({"update-ref", "refs/heads/main", moved});
        };
        // A clean pick first: the conflict goes to disk on a new commit, HEAD detached there.
        f.repo.git({"checkout", "-q", "-b", "feature2", f.base});
        const auto clean = f.repo.commit_file("z.txt", "z\n", "clean first");
        f.repo.write_file("a.txt", with_line(10, "feature2 10"));
        const auto conflicting = f.repo.commit_all("conflicting after a clean one");
        f.repo.checkout("main");
        std::optional<RepoSnapshot> paused;
        auto run = run_command(f.repo, cherry_pick({clean, conflicting}, "refs/heads/main"), [&](const auto&, int i) -> std::optional<sc::UserAction> {
            if (i == 0) return sc::user_action::CheckoutConflictToDisk{};
            if (later) return std::nullopt;  // cancelled: the pause stays on disk
            move_main();
            paused = snapshot(f.repo);
            return sc::user_action::Abort{};
        });
        if (later) {
            ASSERT_TRUE(run.result.has_value()) << error_text(run);
            move_main();
            paused = snapshot(f.repo);
            run = run_command(f.repo, sc::repository_command::AbortExternalOperation{});
        }
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(error_text(run), "Generic: Cannot abort the cherry-pick: branch 'main' was moved to " + moved +
                                       " by another program since the cherry-pick started at " + f.main_tip +
                                       "; files and index were left as they are");
        ASSERT_TRUE(paused.has_value());
        expect_unchanged(*paused, f.repo);

        Twin twin(f.repo);
        write_ops_test::refresh_index(twin.repo());
        const auto git_abort = twin.repo().git_result({"cherry-pick", "--abort"});
        ASSERT_EQ(git_abort.exit_code, 0) << git_abort.err;
        EXPECT_EQ(twin.repo().rev_parse("refs/heads/main"), moved);
        EXPECT_EQ(twin.repo().head(), f.main_tip);
    }
}

// An abort of the pause left on disk, killed at each point between its reset and the removal
// of its state: run again, our abort ends where the cherry-pick started (HEAD on main, nothing
// in progress, nothing left over), and so does git's where git can.
TEST(ReplayConflict, KilledAbortRunsAgainToCompletion) {
    struct Kill {
        const char* name;
        std::function<void(const Fixture&)> left;  // what the killed abort left
    };
    // What the killed abort had done, made with plumbing that leaves the state files alone.
    const auto reset_to_start = [](const Fixture& f) {
        f.repo.git({"read-tree", "-u", "--reset", f.main_tip});
        f.repo.git({"update-ref", "--no-deref", "HEAD", f.main_tip});
    };
    const std::vector<Kill> kills = {
        // Files, index and a detached HEAD back at the start; the state still there.
        {"after HEAD went back detached", reset_to_start},
        // Everything back, HEAD on its branch; the state still there.
        {"after HEAD went back onto its branch",
         [&](const Fixture& f) {
             reset_to_start(f);
             f.repo.git({"symbolic-ref", "HEAD", "refs/heads/main"});
         }},
        // The sequencer folder moved aside whole, the pick's own files still there.
        {"after the sequencer folder was moved aside",
         [&](const Fixture& f) {
             reset_to_start(f);
             f.repo.git({"symbolic-ref", "HEAD", "refs/heads/main"});
             std::filesystem::rename(f.repo.git_dir() / "sequencer", f.repo.git_dir() / "sequencer.tmp-removed-1");
         }},
    };
    for (const auto& k : kills) {
        SCOPED_TRACE(k.name);
        Fixture f;
        f.repo.git({"checkout", "-q", "-b", "feature2", f.base});
        const auto clean = f.repo.commit_file("z.txt", "z\n", "clean first");
        f.repo.write_file("a.txt", with_line(10, "feature2 10"));
        const auto conflicting = f.repo.commit_all("conflicting after a clean one");
        f.repo.checkout("main");
        const auto started = snapshot(f.repo);
        auto run = run_command(f.repo, cherry_pick({clean, conflicting}, "refs/heads/main"),
                               [&](const auto&, int i) -> std::optional<sc::UserAction> {
                                   if (i == 0) return sc::user_action::CheckoutConflictToDisk{};
                                   return std::nullopt;  // cancelled: the pause stays on disk
                               });
        ASSERT_TRUE(run.result.has_value()) << error_text(run);
        ASSERT_TRUE(std::filesystem::exists(f.repo.git_dir() / "sequencer"));
        k.left(f);
        Twin twin(f.repo);
        write_ops_test::refresh_index(twin.repo());

        auto again = run_command(f.repo, sc::repository_command::AbortExternalOperation{});
        ASSERT_TRUE(again.result.has_value()) << error_text(again);
        expect_unchanged(started, f.repo);
        EXPECT_EQ(f.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
        EXPECT_FALSE(std::filesystem::exists(f.repo.git_dir() / "sequencer.tmp-removed-1"));
        EXPECT_EQ(f.repo.status_porcelain(), "");

        const auto git_abort = twin.repo().git_result({"cherry-pick", "--abort"});
        EXPECT_EQ(git_abort.exit_code, 0) << git_abort.err;
        EXPECT_EQ(twin.repo().head(), f.main_tip);
        EXPECT_EQ(twin.repo().git({"diff", "HEAD", "--stat"}), "");
    }
}

}  // namespace


namespace {

// The finish of a pick onto a branch that is not checked out, after a conflict was resolved on
// disk, puts HEAD back on the user's branch last. When only that step fails (another program
// holds HEAD's lock from a later pause on), the error says the branch moved and the files and
// index of the user's branch are in place, and the command it names puts HEAD back: the result
// is then exactly git's.
TEST(ReplayConflict, AFinishThatCannotPutHeadBackSaysWhatLandedAndHowToEnd) {
    Fixture f;
    f.repo.checkout("feature");
    f.repo.write_file("a.txt", with_line(10, "feature 10 again"));
    const std::string third = f.repo.commit_all("feature third");
    f.repo.git({"checkout", "-q", "-b", "elsewhere", f.base});
    const auto head_lock = f.repo.git_dir() / "HEAD.lock";
    auto run = run_command(f.repo, cherry_pick({f.conflicting, third}, "refs/heads/main"),
                           [&](const auto&, int i) -> std::optional<sc::UserAction> {
                               if (i == 0) return sc::user_action::CheckoutConflictToDisk{};
                               if (i == 1) {
                                   f.repo.write_file("a.txt", with_line(10, "resolved 10"));
                                   return sc::user_action::ContinueAfterInternalDiskResolution{
                                       {from_workspace("a.txt"), from_workspace("b.txt")},
                                       message(f.repo, f.conflicting)};
                               }
                               if (i != 2) return std::nullopt;
                               f.repo.write_file(".git/HEAD.lock", "held by another program\n");
                               return sc::user_action::ContinueAfterInMemResolution{
                                   {resolve("a.txt", sc::ResolutionStrategy::Theirs)}, message(f.repo, third)};
                           });
    ASSERT_EQ(run.pauses.size(), 3u);
    ASSERT_FALSE(run.result.has_value());
    const std::string text = error_text(run);
    const std::string main_tip = branch_tip(f.repo, "refs/heads/main");
    EXPECT_NE(main_tip, f.main_tip);
    EXPECT_NE(text.find("Branch 'main' was moved to " + main_tip.substr(0, 7) +
                        " and the files and index of refs/heads/elsewhere are installed, but HEAD could not be put "
                        "back on refs/heads/elsewhere; `git symbolic-ref HEAD refs/heads/elsewhere` puts it back"),
              std::string::npos)
        << text;

    // The mend the error names, once the other program let go of HEAD.
    std::filesystem::remove(head_lock);
    f.repo.git({"symbolic-ref", "HEAD", "refs/heads/elsewhere"});
    EXPECT_FALSE(std::filesystem::exists(f.repo.git_dir() / "sequencer"));
    EXPECT_FALSE(std::filesystem::exists(f.repo.git_dir() / "CHERRY_PICK_HEAD"));
    EXPECT_EQ(f.repo.status_porcelain(), "");

    // What git makes of the same picks, with the user's branch checked out again.
    Twin twin(f.repo);
    const TempRepo& g = twin.repo();
    g.git({"checkout", "-q", "main"});
    g.git({"reset", "-q", "--hard", f.main_tip});
    EXPECT_NE(g.git_result({"cherry-pick", f.conflicting}).exit_code, 0);
    g.write_file("a.txt", with_line(10, "resolved 10"));
    g.git({"add", "a.txt"});
    g.git({"cherry-pick", "--continue"});
    EXPECT_NE(g.git_result({"cherry-pick", third}).exit_code, 0);
    g.git({"checkout", "--theirs", "--", "a.txt"});
    g.git({"add", "a.txt"});
    g.git({"cherry-pick", "--continue"});
    g.git({"checkout", "-q", "elsewhere"});
    EXPECT_EQ(describe_range(f.repo, f.main_tip + "..main"), describe_range(g, f.main_tip + "..main"));
    EXPECT_EQ(f.repo.git({"ls-files", "-s"}), g.git({"ls-files", "-s"}));
    EXPECT_EQ(files_below(f.repo.path(), f.repo.git_dir()), files_below(g.path(), g.git_dir()));
}

}  // namespace
