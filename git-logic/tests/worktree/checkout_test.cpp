// Dirty check, checkout with progress and its refusals, compared with what git reports.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/progress.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "git_logic/worktree/checkout_progress.hpp"
#include "git_logic/worktree/workspace_dirty.hpp"

namespace {

using namespace write_ops_test;
using namespace std::chrono_literals;
namespace sc = shared_contracts;
using test_support::TempRepo;

// Each call builds an equal value, so a test can pass one in and compare what comes back against a
// fresh one.
sc::OperationMetadata metadata() { return sc::OperationMetadata{"CherryPick-abc", sc::OperationType::CherryPick, true}; }

// Each row is judged twice, once by is_workspace_dirty and once by git's own porcelain status in
// the same repository, so a wrong expectation in the table fails as well.
TEST(WorkspaceDirty, MatchesWhatGitCallsAChange) {
    struct Case {
        const char* name;
        std::function<void(const TempRepo&)> setup;
        bool dirty;
    };
    // The common start of most rows: one tracked file and an ignore rule for *.log, which is what
    // keeps debug.log from counting as a change. Other rows capture this lambda by reference, so
    // it has to be declared before the table and outlive it.
    auto committed = [](const TempRepo& repo) {
        repo.write_file(".gitignore", "*.log\n");
        repo.write_file("a.txt", "a\n");
        repo.commit_all("first");
    };
    const std::vector<Case> cases = {
        {"clean", committed, false},
        {"untracked file", [&](const TempRepo& r) { committed(r); r.write_file("new.txt", "n\n"); }, true},
        {"ignored file", [&](const TempRepo& r) { committed(r); r.write_file("debug.log", "x\n"); }, false},
        {"modified file", [&](const TempRepo& r) { committed(r); r.write_file("a.txt", "changed\n"); }, true},
        {"staged change", [&](const TempRepo& r) {
             committed(r);
             r.write_file("a.txt", "staged\n");
             r.git({"add", "a.txt"});
         }, true},
        {"deleted file", [&](const TempRepo& r) { committed(r); r.remove_file("a.txt"); }, true},
        {"staged change the working file undoes", [&](const TempRepo& r) {
             // Here the working file equals HEAD's again and only the index differs. Comparing
             // files with HEAD alone would call this clean, while git reports both a staged and an
             // unstaged change.
             committed(r);
             r.write_file("a.txt", "staged\n");
             r.git({"add", "a.txt"});
             r.write_file("a.txt", "a\n");
         }, true},
        {"staged change with the index's cached trees written", [&](const TempRepo& r) {
             committed(r);
             r.write_file("a.txt", "staged\n");
             r.git({"add", "a.txt"});
             // write-tree fills the index's cached trees for the staged content. They are then
             // valid but name a tree other than HEAD's, so valid cached trees alone must not be
             // read as "nothing staged".
             r.git({"write-tree"});
         }, true},
        {"clean, the index's cached trees out of date", [&](const TempRepo& r) {
             committed(r);
             // Puts the entry back with the blob it already had. The content stays HEAD's, but the
             // cached trees over it are invalidated, so the answer has to come from the entries
             // themselves.
             r.git({"update-index", "--cacheinfo", "100644," + r.git({"rev-parse", ":a.txt"}) + ",a.txt"});
         }, false},
        {"unborn and empty", [](const TempRepo&) {}, false},
        {"unborn with a staged file", [](const TempRepo& r) {
             // With no commit yet there is no HEAD tree to compare with, so an index entry is a
             // change by itself; the empty index of the row before is clean.
             r.write_file("s.txt", "s\n");
             r.git({"add", "s.txt"});
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        c.setup(repo);
        auto handle = open_repo(repo.path());
        auto dirty = git_logic::worktree::is_workspace_dirty(handle.get());
        ASSERT_TRUE(dirty.has_value()) << dirty.error().display();
        EXPECT_EQ(*dirty, c.dirty);
        EXPECT_EQ(!repo.status_porcelain().empty(), c.dirty) << repo.status_porcelain();
        // What runs meanwhile (the tree comparison of a checkout) runs once the index is known
        // to hold HEAD's tree, and changes nothing of the answer.
        int ran = 0;
        // Second call on the same handle, now with a callback that counts its runs. The answer
        // must equal the one given without it.
        auto again = git_logic::worktree::is_workspace_dirty(handle.get(), [&] { ++ran; });
        ASSERT_TRUE(again.has_value()) << again.error().display();
        EXPECT_EQ(*again, c.dirty);
        // The count follows the index and not the overall answer. "modified file" is dirty yet
        // expects 1, because nothing is staged; "staged change" expects 0, because the index
        // already differs from HEAD's tree.
        EXPECT_EQ(ran, repo.git({"diff", "--cached", "--name-only"}).empty() ? 1 : 0);
    }
}

// The index asked of is the caller's, held in memory, even where the index file's cached trees
// vouch that the file holds HEAD's tree: what git says of that index once it is written.
TEST(WorkspaceDirty, AsksTheIndexHeldInMemory) {
    struct Case {
        const char* name;
        std::function<void(git_repository*, git_index*)> change;
    };
    const std::vector<Case> cases = {
        {"entry removed", [](git_repository*, git_index* index) { ASSERT_EQ(git_index_remove_bypath(index, "a.txt"), 0); }},
        {"entry given another blob", [](git_repository* repo, git_index* index) {
             // Copies the struct because the entry returned belongs to the index and is const.
             // Only the id is replaced; path still points into the index's memory, so the copy is
             // good only while that entry lives.
             git_index_entry entry = *git_index_get_bypath(index, "a.txt", 0);
             ASSERT_EQ(git_blob_create_from_buffer(&entry.id, repo, "other\n", 6), 0);
             ASSERT_EQ(git_index_add(index, &entry), 0);
         }},
        {"entry made executable", [](git_repository*, git_index* index) {
             git_index_entry entry = *git_index_get_bypath(index, "a.txt", 0);
             // Changes the mode and leaves the blob id alone, so a comparison of ids by themselves
             // would miss this change.
             entry.mode = GIT_FILEMODE_BLOB_EXECUTABLE;
             ASSERT_EQ(git_index_add(index, &entry), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo.write_file("a.txt", "a\n");
        repo.write_file("sub/b.txt", "b\n");
        repo.commit_all("first");  // the index file's cached trees vouch for HEAD's tree
        auto handle = open_repo(repo.path());
        git_index* raw_index = nullptr;
        ASSERT_EQ(git_repository_index(&raw_index, handle.get()), 0);
        // Holds the reference that git_repository_index handed out until the end of the loop body,
        // so raw_index is still valid for the write below.
        const git_logic::repository::IndexHandle index(raw_index);
        // Edits the index object that the repository handle itself uses, leaving the file on disk
        // as it was. A failed ASSERT inside the lambda leaves only the lambda, so the checks below
        // still run.
        c.change(handle.get(), raw_index);
        int ran = 0;
        auto dirty = git_logic::worktree::is_workspace_dirty(handle.get(), [&] { ++ran; });
        ASSERT_TRUE(dirty.has_value()) << dirty.error().display();
        // No working file was touched, so the dirty answer can come only from the index in memory,
        // and the callback must not have run.
        EXPECT_TRUE(*dirty);
        EXPECT_EQ(ran, 0);
        // Written only after the check. An earlier write would make file and memory agree, and the
        // test could no longer tell which of them was asked. Git needs the write, since it sees
        // only the file.
        ASSERT_EQ(git_index_write(raw_index), 0);
        EXPECT_NE(repo.git({"diff", "--cached", "--name-only"}), "");
    }
}

// A repository standing on `first`, with `second` ready as a checkout target. Going from one to
// the other rewrites change.txt, deletes remove/me.txt, creates added/deep/file.txt in new
// directories and an executable run.sh, and leaves keep.txt alone, so one checkout covers each
// kind of file step.
struct TwoCommits {
    TempRepo repo;
    std::string first, second;
    TwoCommits() {
        repo.write_file("keep.txt", "keep\n");
        repo.write_file("change.txt", "one\n");
        repo.write_file("remove/me.txt", "bye\n");
        first = repo.commit_all("first");
        repo.write_file("change.txt", "two\n");
        repo.remove_file("remove");
        repo.write_file("added/deep/file.txt", "new\n");
        repo.write_file("run.sh", "#!/bin/sh\n", true);
        second = repo.commit_all("second");
        repo.checkout("main~1");  // HEAD detached at `first`
        // -B moves main to the commit HEAD is on, so HEAD has to be at `first` already. Afterwards
        // HEAD is attached to main again, which the symbolic-ref check relies on.
        repo.git({"checkout", "-q", "-B", "main"});  // main now at `first`; `second` is unreferenced but for reflog
        // Gives `second` a branch of its own, so it stays reachable once main has moved back.
        repo.branch("later", second);
    }
};

// checkout_commit moves files and index but no reference. Afterwards both match `second` while
// HEAD still names main at `first`, so the checks compare with the target commit by id and not
// with HEAD.
TEST(Checkout, FilesAndIndexMatchTheCommitAndHeadStays) {
    TwoCommits t;
    auto handle = open_repo(t.repo.path());
    auto [tx, rx] = sc::concurrency::bounded_queue<sc::ProcessorStatus>(100);
    auto r = git_logic::worktree::checkout_commit(handle.get(), oid(t.second), tx, metadata());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(t.repo.git_result({"diff", "--quiet", t.second}).exit_code, 0);
    EXPECT_EQ(t.repo.git_result({"diff", "--cached", "--quiet", t.second}).exit_code, 0);
    // Catches leftovers that the two diffs cannot show. Had remove/me.txt been dropped from the
    // index but left on disk, it would be untracked and appear only here.
    EXPECT_EQ(t.repo.git_result({"ls-files", "--others", "--exclude-standard"}).out, "");
    EXPECT_EQ(t.repo.head(), t.first);
    EXPECT_EQ(t.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    // Every message that arrived is a file-checkout step of this operation.
    while (auto status = rx.try_recv()) {
        // The loop also passes when the queue is empty: it checks what a message holds, not how
        // many arrive, since a quick checkout need not report anything.
        const auto* busy = std::get_if<sc::processor_status::Busy>(&*status);
        ASSERT_NE(busy, nullptr);
        EXPECT_EQ(busy->metadata, metadata());
        ASSERT_TRUE(busy->progress.has_value());
        EXPECT_TRUE(std::holds_alternative<sc::progress_step::FileCheckout>(busy->progress->step));
    }
}

// HEAD's commit and its parent share one tree, so neither target gives the checkout a file to
// write. It then succeeds despite the uncommitted edit, which would be refused if the trees
// differed, and the edit must survive both calls.
TEST(Checkout, NothingToDoNeedsNoCleanTree) {
    TempRepo repo;
    const auto first = repo.commit_file("a.txt", "a\n", "first");
    const auto same_tree = repo.commit_empty("same tree");
    repo.write_file("a.txt", "uncommitted\n");
    auto handle = open_repo(repo.path());
    // A sender with no queue behind it: the outcome of the checkout must not depend on anyone
    // receiving progress.
    sc::concurrency::QueueSender<sc::ProcessorStatus> closed;
    for (const auto& target : {same_tree, first}) {
        auto r = git_logic::worktree::checkout_commit(handle.get(), oid(target), closed, metadata());
        EXPECT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(repo.read_file("a.txt"), "uncommitted\n");
    }
}

// A refused checkout changes no reference, no index byte and no file.
TEST(Checkout, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(const TempRepo&)> setup;
        std::string message;
    };
    // The refusal is broader than git's own. Git would carry stray.txt or an edit of keep.txt
    // across, since neither is in the way of `second`; here either one stops the checkout.
    const std::vector<Case> cases = {
        {"untracked file", [](const TempRepo& r) { r.write_file("stray.txt", "stray\n"); }, git_logic::worktree::kDirtyCheckoutRefusal},
        {"modified file", [](const TempRepo& r) { r.write_file("change.txt", "local edit\n"); },
         git_logic::worktree::kDirtyCheckoutRefusal},
        {"a file it removes, modified", [](const TempRepo& r) { r.write_file("remove/me.txt", "edit\n"); },
         git_logic::worktree::kDirtyCheckoutRefusal},
        {"an untracked file where it writes", [](const TempRepo& r) { r.write_file("run.sh", "mine\n"); },
         git_logic::worktree::kDirtyCheckoutRefusal},
        {"a file it leaves, modified", [](const TempRepo& r) { r.write_file("keep.txt", "local edit\n"); },
         git_logic::worktree::kDirtyCheckoutRefusal},
        {"git lfs in use", [](const TempRepo& r) {
             r.write_file(".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
             r.git({"add", ".gitattributes"});
             // Amending commits .gitattributes, which leaves the workspace clean. Left staged, it
             // would be an uncommitted change, and the row could meet the dirty refusal in place
             // of the LFS one. HEAD is now a new commit, no longer `t.first`.
             r.git({"commit", "-q", "--amend", "--no-edit"});
             r.git({"config", "filter.lfs.clean", "git-lfs clean -- %f"});
         }, git_logic::worktree::kLfsCheckoutRefusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoCommits t;
        c.setup(t.repo);
        // The snapshots are taken after setup, so they include the row's own edits and the amended
        // commit; what is compared later is the effect of the checkout alone.
        const auto refs = t.repo.git({"show-ref", "--head"});
        const auto index = file_bytes(t.repo.git_dir() / "index");
        const auto status = t.repo.status_porcelain();
        const auto change = t.repo.read_file("change.txt");
        auto handle = open_repo(t.repo.path());
        sc::concurrency::QueueSender<sc::ProcessorStatus> closed;
        auto r = git_logic::worktree::checkout_commit(handle.get(), oid(t.second), closed, metadata());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), sc::BackendError::generic(c.message));
        EXPECT_EQ(t.repo.git({"show-ref", "--head"}), refs);
        EXPECT_EQ(file_bytes(t.repo.git_dir() / "index"), index);
        EXPECT_EQ(t.repo.status_porcelain(), status);
        EXPECT_EQ(t.repo.read_file("change.txt"), change);
        // `second` has no such file, so its presence shows that the refusal came before any
        // deletion.
        EXPECT_TRUE(std::filesystem::exists(t.repo.path() / "remove/me.txt"));
    }
}

// The id is well formed but names no object, so the lookup of the commit fails. Only the leading
// text is compared, as the rest carries the underlying error's own words.
TEST(Checkout, UnknownTargetFailsWithContext) {
    TwoCommits t;
    auto handle = open_repo(t.repo.path());
    sc::concurrency::QueueSender<sc::ProcessorStatus> closed;
    auto r = git_logic::worktree::checkout_commit(handle.get(), oid("2222222222222222222222222222222222222222"), closed, metadata());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("An unexpected Git error occurred: Failed to find target commit: "))
        << r.error().display();
}

// The window opens at construction and its end is inclusive: 49 ms is refused, 50 ms accepted.
// That restarts it at 50, so 99 is refused and 100 accepted. Had the refused call at 60 restarted
// it, 100 would come only 40 ms later and be refused.
TEST(CheckoutProgress, AtMostOneMessagePer50Ms) {
    // A made-up time, since accept is given the time by its caller; the test needs no sleeping and
    // gives the same result on a slow machine.
    const auto t0 = git_logic::worktree::CheckoutProgressThrottle::Clock::time_point{} + 10s;
    git_logic::worktree::CheckoutProgressThrottle throttle(t0);
    struct Step {
        std::chrono::milliseconds at;
        bool accepted;
    };
    // Accepted calls restart the window; refused ones do not.
    const std::vector<Step> steps = {{0ms, false}, {49ms, false}, {50ms, true}, {60ms, false},
                                     {99ms, false}, {100ms, true}, {149ms, false}, {400ms, true}};
    // One throttle serves all steps, so their order matters: each result depends on the last
    // accepted call before it.
    for (const auto& s : steps) EXPECT_EQ(throttle.accept(t0 + s.at), s.accepted) << s.at.count();
}

TEST(CheckoutProgress, StepTexts) {
    struct Case {
        const char* path;
        std::size_t completed, total;
        std::optional<sc::OperationProgress> expected;
    };
    // The name shown is the last path component. A byte that is not UTF-8 anywhere in the path
    // empties it, even where the last component is fine; a null path gives the general text, and a
    // total of 0 gives no step. Counts keep their low 32 bits, so 2^32 + 7 of 2^32 + 9 becomes 7
    // of 9.
    const std::vector<Case> cases = {
        {"dir/sub/file.txt", 3, 9, sc::OperationProgress{sc::progress_step::FileCheckout{"Checking out", "file.txt"}, 3, 9}},
        {"top.txt", 1, 2, sc::OperationProgress{sc::progress_step::FileCheckout{"Checking out", "top.txt"}, 1, 2}},
        {"bad\xff/name", 1, 2, sc::OperationProgress{sc::progress_step::FileCheckout{"Checking out", ""}, 1, 2}},
        {nullptr, 5, 5, sc::OperationProgress{sc::progress_step::FileCheckout{"Checking out files", ""}, 5, 5}},
        {"dir/file.txt", 0, 0, std::nullopt},
        {"big", (std::size_t{1} << 32) + 7, (std::size_t{1} << 32) + 9,
         sc::OperationProgress{sc::progress_step::FileCheckout{"Checking out", "big"}, 7, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(git_logic::worktree::checkout_progress_step(c.path, c.completed, c.total), c.expected);
}

// on_progress returns true only when the message got into the queue; throttled, full and closed
// all give false, and none of them blocks or throws.
TEST(CheckoutProgress, FullOrClosedChannelDropsTheMessage) {
    auto [tx, rx] = sc::concurrency::bounded_queue<sc::ProcessorStatus>(1);
    const auto t0 = git_logic::worktree::CheckoutProgressThrottle::Clock::time_point{} + 10s;
    // The state keeps a pointer to tx, so tx has to outlive it. The queue holds a single message,
    // so "a" fills it and nothing drains it before "b".
    git_logic::worktree::CheckoutProgressState state{git_logic::worktree::CheckoutProgressThrottle(t0), metadata(), &tx};
    EXPECT_TRUE(state.on_progress("a", 1, 3, t0 + 50ms));
    EXPECT_FALSE(state.on_progress("b", 2, 3, t0 + 100ms));  // full
    EXPECT_FALSE(state.on_progress("c", 3, 3, t0 + 120ms));  // throttled
    rx.reset();
    // 200 ms is well past the window, so the throttle lets this call through and the missing
    // receiver is what drops it.
    EXPECT_FALSE(state.on_progress("d", 3, 3, t0 + 200ms));  // closed
}

// The four send functions differ in what they accept, and the first three all end as a Message
// step. send_progress_value takes no counts and reports 0 of 0. The queue of 10 has room for all
// four, so none is dropped.
TEST(Progress, SendFormsBuildMessageSteps) {
    auto [tx, rx] = sc::concurrency::bounded_queue<sc::ProcessorStatus>(10);
    git_logic::repository::send_progress_message(tx, metadata(), "Cherry-picking commit 1", 1, 4);
    git_logic::repository::send_progress_string(tx, metadata(), std::string("owned"), 2, 4);
    git_logic::repository::send_progress_value(tx, metadata(), std::string("finalizing"));
    git_logic::repository::send_progress(tx, metadata(), sc::progress_step::FileCheckout{"Checking out", "x"}, 7, 8);
    const std::vector<sc::ProcessorStatus> expected = {
        git_logic::repository::progress_status(metadata(), sc::progress_step::Message{"Cherry-picking commit 1"}, 1, 4),
        git_logic::repository::progress_status(metadata(), sc::progress_step::Message{"owned"}, 2, 4),
        git_logic::repository::progress_status(metadata(), sc::progress_step::Message{"finalizing"}, 0, 0),
        git_logic::repository::progress_status(metadata(), sc::progress_step::FileCheckout{"Checking out", "x"}, 7, 8),
    };
    // Messages are taken in the order sent, and the empty queue afterwards shows that each call
    // sent exactly one.
    for (const auto& e : expected) {
        auto got = rx.try_recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, e);
    }
    EXPECT_FALSE(rx.try_recv().has_value());
    // A closed channel: every form returns normally.
    rx.reset();
    git_logic::repository::send_progress_message(tx, metadata(), "x", 0, 1);
    git_logic::repository::send_progress_value(tx, metadata(), "y");
}

}  // namespace
