// Every repository write against every obstacle a user's machine can put in its way, each made
// deterministic: another program holding the index lock or HEAD's lock, an object folder that
// cannot be written, an index that cannot be replaced, the branch moved by another program
// between the plan and the finish, the branch checked out in a linked worktree. The write either
// leaves references, HEAD, the index entries, every file and the operation state files exactly as
// they were, or completes in full (as the same write on a twin copy without the obstacle), or -
// where its reference already moved when the index could not follow - says so with git's mend,
// and the mend completes it; once the obstacle is gone, it runs again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commit_ops_test_support.hpp"
#include "git_logic/history/commit_cache.hpp"
#include "git_logic/operations/bindings.hpp"
#include "operation_run_support.hpp"
#include "replay_test_support.hpp"

namespace {

namespace sc = shared_contracts;
namespace ops = git_logic::operations;
namespace rc = sc::repository_command;
namespace cc = sc::concurrency;
using replay_test::expect_unchanged;
using replay_test::snapshot;
using test_support::TempRepo;

enum class Obstacle { IndexLockHeld, ReadOnlyObjects, BranchMoved, WorktreeHoldsBranch, IndexFrozen, HeadLockHeld };
enum class Expect { Unchanged, Completed, MovedIndexTold };

const char* obstacle_name(Obstacle o) {
    switch (o) {
        case Obstacle::IndexLockHeld: return "IndexLockHeld";
        case Obstacle::ReadOnlyObjects: return "ReadOnlyObjects";
        case Obstacle::BranchMoved: return "BranchMoved";
        case Obstacle::WorktreeHoldsBranch: return "WorktreeHoldsBranch";
        case Obstacle::IndexFrozen: return "IndexFrozen";
        case Obstacle::HeadLockHeld: return "HeadLockHeld";
    }
    return "?";
}

sc::ObjectId id_of(const TempRepo& repo, const std::string& rev) { return write_ops_test::oid(repo.rev_parse(rev)); }

// main: a.txt, b.txt, a.txt again; "side" (from the first commit) adds s.txt; "ahead" is main
// plus c.txt; "conflicting" (from the first commit) changes a.txt twice.
void build(const TempRepo& repo) {
    repo.commit_file("a.txt", "a1\n", "one");
    repo.commit_file("b.txt", "b1\n", "two");
    repo.commit_file("a.txt", "a2\n", "three");
    repo.git({"branch", "side", "HEAD~2"});
    repo.git({"branch", "ahead"});
    repo.git({"branch", "conflicting", "HEAD~2"});
    repo.checkout("side");
    repo.commit_file("s.txt", "s\n", "side");
    repo.checkout("ahead");
    repo.commit_file("c.txt", "c\n", "ahead");
    repo.checkout("conflicting");
    repo.commit_file("a.txt", "conflict 1\n", "conflicting one");
    repo.commit_file("a.txt", "conflict 2\n", "conflicting two");
    repo.checkout("main");
}

sc::RepositoryCommand cherry_pick_onto(const TempRepo& repo, const std::string& target) {
    return replay_test::cherry_pick({repo.rev_parse("side")}, target);
}

sc::RepositoryCommand reword_tip(const TempRepo& repo, const std::string& branch) {
    return rc::SplitOrRewordCommit{sc::SplitOrRewordCommitArgs{id_of(repo, branch),
                                                               {"reworded", std::nullopt},
                                                               {"unused", std::nullopt},
                                                               {},
                                                               sc::BranchRef(branch)}};
}

struct WriteCase {
    const char* name;
    std::function<void(const TempRepo&)> prepare_repo;  // after `build`
    // The command, from the repository as it is now (a rerun sees the moved branch).
    std::function<sc::RepositoryCommand(const TempRepo&)> command;
    std::string branch;  // the branch the write moves or checks out
    std::map<Obstacle, Expect> expected;
};

constexpr auto U = Expect::Unchanged;
constexpr auto C = Expect::Completed;
constexpr auto M = Expect::MovedIndexTold;

std::vector<WriteCase> write_cases() {
    auto none = [](const TempRepo&) {};
    return {
        {"CherryPickOntoHead", none, [](const TempRepo& r) { return cherry_pick_onto(r, "refs/heads/main"); },
         "main",
         {{Obstacle::IndexLockHeld, U}, {Obstacle::ReadOnlyObjects, U}, {Obstacle::BranchMoved, U},
          {Obstacle::IndexFrozen, M}, {Obstacle::HeadLockHeld, C}}},
        // The final tree of a reorder is the old one: nothing is checked out, no index written.
        {"ReorderOnHead", none,
         [](const TempRepo& r) {
             return replay_test::reorder({r.rev_parse("main")}, r.rev_parse("main~1"), "before", "refs/heads/main");
         },
         "main",
         {{Obstacle::IndexLockHeld, C}, {Obstacle::ReadOnlyObjects, U}, {Obstacle::BranchMoved, U},
          {Obstacle::IndexFrozen, C}, {Obstacle::HeadLockHeld, C}}},
        {"RewordHead", none, [](const TempRepo& r) { return reword_tip(r, "refs/heads/main"); }, "main",
         {{Obstacle::IndexLockHeld, C}, {Obstacle::ReadOnlyObjects, U}, {Obstacle::BranchMoved, U}}},
        // A soft reset writes neither objects nor the index.
        {"UndoHead", none, [](const TempRepo& r) { return rc::UndoCommit{{id_of(r, "HEAD")}}; }, "main",
         {{Obstacle::IndexLockHeld, C}, {Obstacle::ReadOnlyObjects, C}, {Obstacle::BranchMoved, U}}},
        // The commit goes on top of whatever HEAD is when it is made.
        {"StageAndCommit", [](const TempRepo& r) { r.write_file("a.txt", "a3\n"); },
         [](const TempRepo&) {
             return rc::StageAndCommit{{{"commit a3", std::nullopt}, {commit_ops_test::whole("a.txt")}}};
         },
         "main",
         {{Obstacle::IndexLockHeld, U}, {Obstacle::ReadOnlyObjects, U}, {Obstacle::BranchMoved, C},
          {Obstacle::IndexFrozen, M}, {Obstacle::HeadLockHeld, C}}},
        // The target is read when the switch runs.
        {"SwitchBranch", none,
         [](const TempRepo&) { return rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/side")}}; }, "side",
         {{Obstacle::IndexLockHeld, U}, {Obstacle::ReadOnlyObjects, C}, {Obstacle::BranchMoved, C},
          {Obstacle::WorktreeHoldsBranch, U}, {Obstacle::IndexFrozen, M}, {Obstacle::HeadLockHeld, U}}},
        {"SwitchBranchFromDetachedHead", [](const TempRepo& r) { r.git({"checkout", "-q", "--detach", "main"}); },
         [](const TempRepo&) { return rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/side")}}; }, "side",
         {{Obstacle::IndexLockHeld, U}, {Obstacle::WorktreeHoldsBranch, U}, {Obstacle::IndexFrozen, M},
          {Obstacle::HeadLockHeld, U}}},
        // The new branch goes again when the switch to it fails.
        {"CreateAndSwitch", none,
         [](const TempRepo&) {
             return rc::CreateBranch{{"created", sc::BranchRef("refs/heads/side"), true}};
         },
         "side",
         {{Obstacle::IndexLockHeld, U}, {Obstacle::IndexFrozen, M}, {Obstacle::HeadLockHeld, U}}},
        {"DiscardAll",
         [](const TempRepo& r) {
             r.write_file("a.txt", "changed\n");
             r.write_file("untracked.txt", "new\n");
         },
         [](const TempRepo&) { return rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}}; }, "main",
         {{Obstacle::IndexLockHeld, U}, {Obstacle::ReadOnlyObjects, C}, {Obstacle::BranchMoved, C}}},
        // On an unborn branch the staged files are deleted: only once the index lock is ours.
        {"DiscardAllUnborn",
         [](const TempRepo& r) {
             r.git({"checkout", "-q", "--orphan", "fresh"});
             r.write_file("untracked.txt", "new\n");
         },
         [](const TempRepo&) { return rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}}; }, "fresh",
         {{Obstacle::IndexLockHeld, U}}},
        {"FastForwardHead", none,
         [](const TempRepo&) {
             return rc::FastForwardBranch{{sc::BranchRef("refs/heads/main"), sc::BranchRef("refs/heads/ahead")}};
         },
         "main",
         {{Obstacle::IndexLockHeld, U}, {Obstacle::ReadOnlyObjects, C}, {Obstacle::BranchMoved, U},
          {Obstacle::IndexFrozen, M}, {Obstacle::HeadLockHeld, C}}},
        // git's own cherry-pick of two commits, stopped at a conflict on the first.
        {"AbortGitCherryPick",
         [](const TempRepo& r) { r.git_result({"cherry-pick", "conflicting~1", "conflicting"}); },
         [](const TempRepo&) { return rc::AbortExternalOperation{}; }, "main",
         {{Obstacle::IndexLockHeld, U}, {Obstacle::ReadOnlyObjects, C}, {Obstacle::BranchMoved, U},
          {Obstacle::HeadLockHeld, C}}},
        // git's own rebase of "conflicting" onto main, stopped at a conflict on its first commit
        // (HEAD detached); the abort puts HEAD back on the branch, which must not have moved.
        {"AbortGitRebase",
         [](const TempRepo& r) {
             r.checkout("conflicting");
             r.git_result({"rebase", "main"});
         },
         [](const TempRepo&) { return rc::AbortExternalOperation{}; }, "conflicting",
         {{Obstacle::IndexLockHeld, U}, {Obstacle::ReadOnlyObjects, C}, {Obstacle::BranchMoved, U},
          {Obstacle::HeadLockHeld, U}}},
        // Writes to a branch that is not checked out here.
        {"CherryPickOntoOtherBranch", none,
         [](const TempRepo& r) { return cherry_pick_onto(r, "refs/heads/ahead"); }, "ahead",
         {{Obstacle::ReadOnlyObjects, U}, {Obstacle::BranchMoved, U}, {Obstacle::WorktreeHoldsBranch, U}}},
        {"RewordOtherBranch", none, [](const TempRepo& r) { return reword_tip(r, "refs/heads/ahead"); }, "ahead",
         {{Obstacle::ReadOnlyObjects, U}, {Obstacle::BranchMoved, U}, {Obstacle::WorktreeHoldsBranch, U}}},
        {"FastForwardOtherBranch", [](const TempRepo& r) { r.git({"branch", "behind", "main~1"}); },
         [](const TempRepo&) {
             return rc::FastForwardBranch{{sc::BranchRef("refs/heads/behind"), sc::BranchRef("refs/heads/main")}};
         },
         "behind",
         {{Obstacle::BranchMoved, U}, {Obstacle::WorktreeHoldsBranch, U}}},
    };
}

// An obstacle put in place; its removal puts the repository back in working order.
class Placed {
public:
    Placed(const TempRepo& repo, Obstacle obstacle, const std::string& branch, const std::filesystem::path& scratch)
        : repo_(repo), obstacle_(obstacle), scratch_(scratch) {
        switch (obstacle) {
            case Obstacle::IndexLockHeld: repo.write_file(".git/index.lock", "held by another program\n"); break;
            case Obstacle::ReadOnlyObjects: set_objects_writable(false); break;
            case Obstacle::BranchMoved: {
                // Another program's commit with the branch's own tree: a checked-out branch stays clean.
                ref_ = "refs/heads/" + branch;
                old_tip_ = repo.rev_parse(ref_);
                moved_tip_ = repo.git({"commit-tree", "-p", ref_, "-m", "made elsewhere", ref_ + "^{tree}"});
                repo.git({"update-ref", ref_, moved_tip_});
                break;
            }
            case Obstacle::WorktreeHoldsBranch:
                repo.git({"worktree", "add", "-q", (scratch / "linked").string(), branch});
                break;
            case Obstacle::IndexFrozen: set_index_frozen(true); break;
            case Obstacle::HeadLockHeld: repo.write_file(".git/HEAD.lock", "held by another program\n"); break;
        }
    }
    ~Placed() { remove(); }

    void remove() {
        if (removed_) return;
        removed_ = true;
        switch (obstacle_) {
            case Obstacle::IndexLockHeld:
                EXPECT_EQ(write_ops_test::file_bytes(repo_.git_dir() / "index.lock"), "held by another program\n")
                    << "the lock of another program was touched";
                std::filesystem::remove(repo_.git_dir() / "index.lock");
                break;
            case Obstacle::ReadOnlyObjects: set_objects_writable(true); break;
            case Obstacle::BranchMoved:  // the other program takes its commit back, if it is still the tip
                repo_.git_result({"update-ref", ref_, old_tip_, moved_tip_});
                break;
            case Obstacle::WorktreeHoldsBranch:
                repo_.git({"worktree", "remove", "--force", (scratch_ / "linked").string()});
                break;
            case Obstacle::IndexFrozen: set_index_frozen(false); break;
            case Obstacle::HeadLockHeld:
                EXPECT_EQ(write_ops_test::file_bytes(repo_.git_dir() / "HEAD.lock"), "held by another program\n")
                    << "the lock of another program was touched";
                std::filesystem::remove(repo_.git_dir() / "HEAD.lock");
                break;
        }
    }

    // The index is replaced by a rename, which only the immutable flag stops (for root too).
    static bool index_can_be_frozen(const TempRepo& repo) {
        const auto options = test_support::git_options(repo.path());
        const auto index = (repo.git_dir() / "index").string();
        if (test_support::run_process({"chattr", "+i", index}, options).exit_code != 0) return false;
        test_support::run_process({"chattr", "-i", index}, options);
        return true;
    }

    // Read-only modes do not stop root: the immutable flag does.
    static bool objects_can_be_made_read_only(const TempRepo& repo) {
        if (::geteuid() != 0) return true;
        const auto probe = repo.git_dir() / "objects" / "info";
        if (test_support::run_process({"chattr", "+i", probe.string()}, test_support::git_options(repo.path()))
                .exit_code != 0)
            return false;
        test_support::run_process({"chattr", "-i", probe.string()}, test_support::git_options(repo.path()));
        return true;
    }

private:
    void set_index_frozen(bool frozen) const {
        test_support::run_process({"chattr", frozen ? "+i" : "-i", (repo_.git_dir() / "index").string()},
                                  test_support::git_options(repo_.path()));
    }

    void set_objects_writable(bool writable) const {
        const auto objects = (repo_.git_dir() / "objects").string();
        const auto options = test_support::git_options(repo_.path());
        if (::geteuid() == 0) test_support::run_process({"chattr", "-R", writable ? "-i" : "+i", objects}, options);
        test_support::run_process({"chmod", "-R", writable ? "u+w" : "a-w", objects}, options);
    }

    const TempRepo& repo_;
    Obstacle obstacle_;
    std::filesystem::path scratch_;
    std::string ref_, old_tip_, moved_tip_;
    bool removed_ = false;
};

// The outcome of a write by content (commit ids carry the time of the run): HEAD, each
// reference's tree, the index entries, status, every file and the operation state files.
std::string content_view(const TempRepo& repo) {
    return "HEAD " + repo.git_result({"symbolic-ref", "-q", "HEAD"}).out + "\nrefs\n" +
           repo.git({"for-each-ref", "--format=%(refname) %(tree)"}) + "\nindex\n" + repo.git({"ls-files", "-s"}) +
           "\nstatus\n" + repo.status_porcelain() + "\nfiles\n" + write_ops_test::worktree_listing(repo) +
           "\nstate\n" + operation_run::state_files(repo);
}

// Plans the command, lets `between` run, then executes the plan: one pass, as the runner does
// for a write that does not pause.
ops::Result<ops::RunOutcome> plan_then_execute(const TempRepo& repo, sc::RepositoryCommand command,
                                               const std::function<void()>& between) {
    auto handle = write_ops_test::open_repo(repo.path());
    auto [tx, rx] = cc::bounded_queue<sc::ProcessorStatus>(ops::kStatusChannelCapacity);
    const auto cache = git_logic::history::make_commit_cache();
    const sc::OperationMetadata metadata = ops::make_operation_metadata(sc::operation_type_of(command));
    const std::vector<sc::AuthenticatedAccount> accounts;
    ops::CancellationFlag flag;
    const ops::ExecutionContext ctx{*handle, cache, tx, metadata, accounts, flag};
    return std::visit(
        [&](auto&& alternative) -> ops::Result<ops::RunOutcome> {
            using Command = std::decay_t<decltype(alternative)>;
            using Slot = ops::BoundOperation<ops::CommandOperationType<Command>::value>;
            if constexpr (std::is_same_v<typename Slot::type, ops::NotYetBound>) {
                return std::unexpected(sc::BackendError::generic("not bound"));
            } else {
                using Op = typename Slot::type;
                auto plan = Slot::make(std::move(alternative)).prepare(ctx);
                if (!plan) return std::unexpected(std::move(plan.error()));
                between();
                auto outcome = Op::execute(ctx, Op::initial_state(std::move(*plan)));
                if (!outcome) return std::unexpected(std::move(outcome.error()));
                if (std::holds_alternative<ops::execution_outcome::Completed>(*outcome)) return ops::RunOutcome::Completed;
                return std::unexpected(sc::BackendError::generic("the write paused or was cancelled"));
            }
        },
        std::move(command));
}

struct InjectionCase {
    WriteCase write;
    Obstacle obstacle;
    Expect expect;
};

std::vector<InjectionCase> injection_cases(bool linked_worktrees) {
    std::vector<InjectionCase> out;
    for (const WriteCase& w : write_cases())
        for (const auto& [obstacle, expect] : w.expected)
            if ((obstacle == Obstacle::WorktreeHoldsBranch) == linked_worktrees) out.push_back({w, obstacle, expect});
    return out;
}

std::string case_name(const ::testing::TestParamInfo<InjectionCase>& info) {
    return std::string(info.param.write.name) + "_" + obstacle_name(info.param.obstacle);
}

void run_injection(const InjectionCase& c) {
    TempRepo repo;
    build(repo);
    c.write.prepare_repo(repo);
    if (c.obstacle == Obstacle::ReadOnlyObjects && !Placed::objects_can_be_made_read_only(repo))
        GTEST_SKIP() << "the object folder cannot be made read-only here";
    if (c.obstacle == Obstacle::IndexFrozen && !Placed::index_can_be_frozen(repo))
        GTEST_SKIP() << "the index cannot be made immutable here";
    test_support::TempDir scratch("stravel-injection");

    const std::string before_refs_of_plan = repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
    std::optional<Placed> placed;
    std::optional<replay_test::RepoSnapshot> before;
    std::optional<write_ops_test::Twin> twin;
    auto result = plan_then_execute(repo, c.write.command(repo), [&] {
        placed.emplace(repo, c.obstacle, c.write.branch, scratch.path());
        before = snapshot(repo);
        if (c.expect != Expect::Unchanged) {
            twin.emplace(repo);
            // The twin is the same repository without the obstacle.
            if (c.obstacle == Obstacle::IndexLockHeld) std::filesystem::remove(twin->repo().git_dir() / "index.lock");
            if (c.obstacle == Obstacle::HeadLockHeld) std::filesystem::remove(twin->repo().git_dir() / "HEAD.lock");
            if (c.obstacle == Obstacle::ReadOnlyObjects) {
                const auto options = test_support::git_options(twin->repo().path());
                const auto objects = (twin->repo().git_dir() / "objects").string();
                if (::geteuid() == 0) test_support::run_process({"chattr", "-R", "-i", objects}, options);
                test_support::run_process({"chmod", "-R", "u+w", objects}, options);
            }
        }
    });
    ASSERT_TRUE(placed.has_value()) << "the plan failed: " << replay_test::failure_text(result.error());

    if (c.expect == Expect::Unchanged) {
        EXPECT_FALSE(result.has_value()) << "the write went through the obstacle";
        expect_unchanged(*before, repo);
        if (!result && (c.obstacle == Obstacle::IndexLockHeld || c.obstacle == Obstacle::HeadLockHeld)) {
            // Another program's lock is a refusal in git's words with what to do, not a Git error.
            const std::string shown = result.error().display();
            EXPECT_TRUE(shown.starts_with("Unable to create '") &&
                        shown.find("Another git process seems to be running in this repository") != std::string::npos)
                << shown;
        }
    } else if (c.expect == Expect::MovedIndexTold) {
        // The reference moved and the files are written; the report says the index is not, with
        // git's mend, and the mend completes the write.
        ASSERT_FALSE(result.has_value()) << "reported a success with the old index";
        EXPECT_NE(replay_test::failure_text(result.error())
                      .find("the repository has been updated, but unable to write new_index file"),
                  std::string::npos)
            << replay_test::failure_text(result.error());
        placed->remove();
        repo.git({"restore", "--staged", ":/"});
        write_ops_test::refresh_index(twin->repo());
        auto twin_run = replay_test::run_command(twin->repo(), c.write.command(twin->repo()));
        ASSERT_TRUE(twin_run.result.has_value()) << replay_test::error_text(twin_run);
        EXPECT_EQ(content_view(repo), content_view(twin->repo()));
    } else {
        ASSERT_TRUE(result.has_value()) << replay_test::failure_text(result.error());
        write_ops_test::refresh_index(twin->repo());
        auto twin_run = replay_test::run_command(twin->repo(), c.write.command(twin->repo()));
        ASSERT_TRUE(twin_run.result.has_value()) << replay_test::error_text(twin_run);
        EXPECT_EQ(content_view(repo), content_view(twin->repo()));
    }
    EXPECT_FALSE(std::filesystem::exists(repo.git_dir() / "index.lock") && c.obstacle != Obstacle::IndexLockHeld)
        << "an index lock was left behind";
    EXPECT_FALSE(std::filesystem::exists(repo.git_dir() / "HEAD.lock") && c.obstacle != Obstacle::HeadLockHeld)
        << "HEAD's lock was left behind";

    if (c.expect == Expect::Unchanged) {
        placed->remove();
        EXPECT_EQ(repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}), before_refs_of_plan);
        auto rerun = replay_test::run_command(repo, c.write.command(repo));
        EXPECT_TRUE(rerun.result.has_value()) << "the rerun failed: " << replay_test::error_text(rerun);
        EXPECT_FALSE(std::filesystem::exists(repo.git_dir() / "index.lock"));
    }
}

class FailureInjection : public ::testing::TestWithParam<InjectionCase> {};

TEST_P(FailureInjection, NothingChangesOrTheWriteCompletes) { run_injection(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Writes, FailureInjection, ::testing::ValuesIn(injection_cases(false)), case_name);

// A branch another worktree has checked out is never moved (its files would all show as
// changed there), as `git branch -f` refuses. Disabled until reference moves refuse such a
// branch.
class FailureInjectionLinkedWorktree : public ::testing::TestWithParam<InjectionCase> {};

TEST_P(FailureInjectionLinkedWorktree, BranchOfAnotherWorktreeIsNotMoved) { run_injection(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Writes, FailureInjectionLinkedWorktree, ::testing::ValuesIn(injection_cases(true)),
                         case_name);

}  // namespace

namespace {

// A file that cannot be written, as on a full disk (read-only modes do not stop root: the
// immutable flag does). Restored on destruction.
class FrozenFile {
public:
    FrozenFile(const TempRepo& repo, const std::string& rel) : repo_(repo), path_((repo.path() / rel).string()) {
        set(false);
    }
    ~FrozenFile() { set(true); }
    bool frozen() const {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) return true;
        ::close(fd);
        return false;
    }

private:
    void set(bool writable) const {
        const auto options = test_support::git_options(repo_.path());
        if (::geteuid() == 0) test_support::run_process({"chattr", writable ? "-i" : "+i", path_}, options);
        test_support::run_process({"chmod", writable ? "u+w" : "a-w", path_}, options);
    }
    const TempRepo& repo_;
    std::string path_;
};

struct MidCheckoutCase {
    const char* name;
    std::function<sc::RepositoryCommand(const TempRepo&)> command;
};

// The target changes a.txt (written first), removes r.txt and adds n.txt, and changes z/z.txt,
// which cannot be written: the checkout fails after the others were written, and they are put
// back before the failure is reported.
class MidCheckoutFailure : public ::testing::TestWithParam<MidCheckoutCase> {};

TEST_P(MidCheckoutFailure, WrittenFilesArePutBack) {
    TempRepo repo;
    repo.commit_file("a.txt", "a1\n", "one");
    repo.commit_file("r.txt", "r\n", "two");
    repo.commit_file("z/z.txt", "z1\n", "three");
    repo.git({"branch", "target"});
    repo.checkout("target");
    repo.write_file("a.txt", "a2\n");
    repo.write_file("n.txt", "n\n");
    repo.remove_file("r.txt");
    repo.write_file("z/z.txt", "z2\n");
    repo.commit_all("target");
    repo.checkout("main");
    write_ops_test::refresh_index(repo);
    const auto before = snapshot(repo);
    const std::string index_before = operation_run::raw_index(repo);
    {
        FrozenFile frozen(repo, "z/z.txt");
        if (!frozen.frozen()) GTEST_SKIP() << "the file cannot be made read-only here";
        auto run = replay_test::run_command(repo, GetParam().command(repo));
        EXPECT_FALSE(run.result.has_value()) << "the checkout went through the frozen folder";
        expect_unchanged(before, repo);
        EXPECT_EQ(operation_run::raw_index(repo), index_before);
        EXPECT_FALSE(std::filesystem::exists(repo.git_dir() / "index.lock"));
    }
    auto rerun = replay_test::run_command(repo, GetParam().command(repo));
    ASSERT_TRUE(rerun.result.has_value()) << replay_test::error_text(rerun);
    EXPECT_EQ(repo.read_file("a.txt"), "a2\n");
    EXPECT_EQ(repo.read_file("z/z.txt"), "z2\n");
    EXPECT_EQ(repo.read_file("n.txt"), "n\n");
    EXPECT_EQ(repo.status_porcelain(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Checkouts, MidCheckoutFailure,
    ::testing::Values(
        MidCheckoutCase{"SwitchBranch",
                        [](const TempRepo&) { return rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/target")}}; }},
        MidCheckoutCase{"FastForwardHead",
                        [](const TempRepo&) {
                            return rc::FastForwardBranch{
                                {sc::BranchRef("refs/heads/main"), sc::BranchRef("refs/heads/target")}};
                        }},
        MidCheckoutCase{"CherryPickOntoHead",
                        [](const TempRepo& r) { return replay_test::cherry_pick({r.rev_parse("target")}, "refs/heads/main"); }}),
    [](const ::testing::TestParamInfo<MidCheckoutCase>& info) { return std::string(info.param.name); });

}  // namespace
