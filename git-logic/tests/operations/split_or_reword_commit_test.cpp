// Splitting and rewording a commit through the runner, against `git rebase -i` on a twin copy.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commit_ops_test_support.hpp"
#include "git_logic/operations/split_or_reword_commit.hpp"

using namespace commit_ops_test;
using git_logic::operations::SplitOrRewordCommitOperation;

namespace {

sc::CommitMessage message(std::string title, std::optional<std::string> body = std::nullopt) {
    return {std::move(title), std::move(body)};
}

rc::SplitOrRewordCommit reword(const std::string& commit, sc::CommitMessage first,
                               std::optional<std::string> branch = std::nullopt) {
    sc::SplitOrRewordCommitArgs args{object_id(commit), std::move(first), message("unused"), {}, std::nullopt};
    if (branch) args.target_branch_ref = sc::BranchRef(*branch);
    return rc::SplitOrRewordCommit{std::move(args)};
}

rc::SplitOrRewordCommit split(const std::string& commit, std::vector<std::string> paths, sc::CommitMessage newer,
                              sc::CommitMessage older) {
    std::vector<sc::PartialFileOperation> ops;
    for (auto& p : paths) ops.push_back({std::move(p), {}});
    return rc::SplitOrRewordCommit{
        sc::SplitOrRewordCommitArgs{object_id(commit), std::move(newer), std::move(older), std::move(ops), std::nullopt}};
}

// The first-parent line from `rev` down: per commit its tree, number of parents, author and
// message (trailing line ends aside), newest first.
std::string history(const test_support::TempRepo& repo, const std::string& rev = "HEAD") {
    std::string out;
    std::istringstream ids(repo.git({"rev-list", "--first-parent", rev}));
    for (std::string id; std::getline(ids, id);) {
        std::istringstream parents(repo.git({"rev-list", "--parents", "-n", "1", id}));
        const auto words = std::distance(std::istream_iterator<std::string>(parents), std::istream_iterator<std::string>());
        std::string text = repo.git({"log", "-1", "--format=%T %an <%ae> %ad%n%B", "--date=raw", id});
        while (!text.empty() && text.back() == '\n') text.pop_back();
        out += text + "\nparents: " + std::to_string(words - 1) + "\n";
    }
    return out;
}

// `git rebase -i` with one extra step run right after the commit is picked.
void git_rebase_with_exec(const test_support::TempRepo& repo, const std::string& commit, const std::string& exec) {
    const std::string base = repo.git_result({"rev-parse", "-q", "--verify", commit + "^"}).exit_code == 0
                                 ? commit + "^"
                                 : std::string("--root");
    const std::string editor = "sed -i -e '/^pick " + commit.substr(0, 7) + "/a exec " + exec + "'";
    auto r = repo.git_result({"-c", "sequence.editor=" + editor, "rebase", "-q", "--autostash", "-i", base});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

void expect_success(const OperationRun& run) { EXPECT_EQ(run.result, RunOutcome::Completed) << error_text(run.result); }

// main: base, target (a.txt, b.txt changed, c.txt added), then three descendants.
struct Linear {
    std::string base, target, tip;
    explicit Linear(const test_support::TempRepo& r) {
        r.write_file("a.txt", "a\n");
        r.write_file("b.txt", "b\n");
        base = r.commit_all("base");
        r.write_file("a.txt", "a2\n");
        r.write_file("b.txt", "b2\n");
        r.write_file("c.txt", "c\n");
        target = r.commit_all("target");
        r.commit_file("a.txt", "a3\n", "after one");
        r.commit_file("b.txt", "b3\n", "after two");
        tip = r.commit_file("d.txt", "d\n", "after three");
    }
};

// base: a.txt, b.txt and same.txt committed; then a.txt and b.txt changed, not committed.
std::string base_and_two_changes(const test_support::TempRepo& r) {
    r.write_file("a.txt", "a\n");
    r.write_file("b.txt", "b\n");
    r.write_file("same.txt", "same\n");
    const std::string base = r.commit_all("base");
    r.write_file("a.txt", "a2\n");
    r.write_file("b.txt", "b2\n");
    return base;
}

}  // namespace

// Reword equals `git rebase -i` with the message changed at that commit: every tree, author and
// other message as before, the tip's tree unchanged.
TEST(SplitOrReword, RewordEqualsGitRebaseInteractive) {
    Harness h;
    Linear l(h.repo);
    h.repo.write_file("a.txt", "uncommitted\n");
    Twin twin(h.repo);
    const std::string tip_tree = h.repo.rev_parse("HEAD^{tree}");
    const std::string status = h.repo.status_porcelain();

    auto run = run_operation(h, reword(l.target, message("  New title ", "New body\n")));
    expect_success(run);
    git_rebase_with_exec(twin.repo(), l.target, "git commit -q --amend -m \"New title\" -m \"New body\"");

    EXPECT_EQ(history(h.repo), history(twin.repo()));
    // The new message ends as git ends it.
    EXPECT_EQ(message_bytes(h.repo, "HEAD~3"), message_bytes(twin.repo(), "HEAD~3"));
    EXPECT_EQ(h.repo.rev_parse("HEAD^{tree}"), tip_tree);
    EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(h.repo.status_porcelain(), status);
    EXPECT_EQ(h.repo.rev_parse("HEAD~4"), l.base);
}

// Split by file equals stopping at the commit, `git reset HEAD^ -- <paths>`, amending it with the
// rest and committing the paths on top; the descendants follow unchanged.
TEST(SplitOrReword, SplitByFileEqualsEditResetAmendCommit) {
    Harness h;
    Linear l(h.repo);
    Twin twin(h.repo);
    const std::string tip_tree = h.repo.rev_parse("HEAD^{tree}");

    auto run = run_operation(h, split(l.target, {"b.txt", "c.txt"}, message("Newer part"), message("Older part", "rest")));
    expect_success(run);
    git_rebase_with_exec(twin.repo(), l.target,
                         "git reset -q HEAD^ -- b.txt c.txt && git commit -q --amend -m \"Older part\" -m rest && "
                         "git add b.txt c.txt && "
                         "git commit -q --date=\"$(git log -1 --format=%ad --date=raw)\" -m \"Newer part\"");

    // The newer commit keeps the split commit's author date, as ours does.
    EXPECT_EQ(history(h.repo), history(twin.repo()));
    for (const char* rev : {"HEAD~3", "HEAD~4"}) EXPECT_EQ(message_bytes(h.repo, rev), message_bytes(twin.repo(), rev)) << rev;
    EXPECT_EQ(h.repo.rev_parse("HEAD^{tree}"), tip_tree);
    EXPECT_EQ(h.repo.rev_parse("HEAD~3^{tree}"), h.repo.rev_parse(l.target + "^{tree}"));
    EXPECT_EQ(h.repo.git({"diff", "--name-status", "HEAD~4", "HEAD~3"}), "M\tb.txt\nA\tc.txt");
    EXPECT_EQ(h.repo.rev_parse("HEAD~5"), l.base);
}

// A root commit split: the chosen paths are absent from the older commit and come back in the
// newer one.
TEST(SplitOrReword, SplitOfARootCommit) {
    Harness h;
    h.repo.write_file("a.txt", "a\n");
    h.repo.write_file("b.txt", "b\n");
    const std::string root = h.repo.commit_all("root");
    h.repo.commit_file("a.txt", "a2\n", "next");
    const std::string tip_tree = h.repo.rev_parse("HEAD^{tree}");

    auto run = run_operation(h, split(root, {"b.txt"}, message("Add b"), message("Add a")));
    expect_success(run);
    EXPECT_EQ(h.repo.rev_parse("HEAD^{tree}"), tip_tree);
    EXPECT_EQ(h.repo.git({"ls-tree", "--name-only", "HEAD~2"}), "a.txt");
    EXPECT_EQ(h.repo.rev_parse("HEAD~1^{tree}"), h.repo.rev_parse(root + "^{tree}"));
    EXPECT_EQ(h.repo.git({"log", "--format=%s"}), "next\nAdd b\nAdd a");
    EXPECT_EQ(h.repo.git({"rev-list", "--count", "HEAD"}), "3");
}

// Merge commits: a reword keeps every parent, as `git commit --amend` does; a split is refused.
TEST(SplitOrReword, RewordKeepsAMergesParentsAndSplitIsRefused) {
    Harness h;
    h.repo.commit_file("a.txt", "1\n", "one");
    h.repo.branch("other");
    h.repo.commit_file("a.txt", "2\n", "two");
    h.repo.checkout("other");
    h.repo.commit_file("b.txt", "b\n", "side");
    h.repo.checkout("main");
    const std::string merge = h.repo.merge("other");
    const std::string after = h.repo.commit_file("c.txt", "c\n", "after");
    const std::string parents = h.repo.git({"log", "-1", "--format=%P", merge});

    const std::string before = repository_snapshot(h.repo);
    auto refused = run_operation(h, split(merge, {"b.txt"}, message("x"), message("y")));
    EXPECT_EQ(refused.result, Result<RunOutcome>(std::unexpected(sc::BackendError::generic(
                                  "Cannot split merge commit " + merge + ": only a commit with one parent can be split"))));
    EXPECT_EQ(repository_snapshot(h.repo), before);

    auto run = run_operation(h, reword(merge, message("Merged other")));
    expect_success(run);
    EXPECT_EQ(h.repo.git({"log", "-1", "--format=%P", "HEAD~1"}), parents);
    EXPECT_EQ(h.repo.git({"log", "-1", "--format=%s", "HEAD~1"}), "Merged other");
    EXPECT_EQ(h.repo.rev_parse("HEAD~1^{tree}"), h.repo.rev_parse(merge + "^{tree}"));
    EXPECT_EQ(h.repo.rev_parse("HEAD^{tree}"), h.repo.rev_parse(after + "^{tree}"));
}

// A commit that is not on the first-parent line of the tip is refused in prepare with a plain
// error, not left to the integrity check.
TEST(SplitOrReword, CommitOffTheFirstParentLineIsRefused) {
    Harness h;
    h.repo.commit_file("a.txt", "1\n", "one");
    h.repo.branch("other");
    h.repo.commit_file("a.txt", "2\n", "two");
    h.repo.checkout("other");
    const std::string side = h.repo.commit_file("b.txt", "b\n", "side");
    h.repo.branch("unmerged");
    h.repo.checkout("unmerged");
    const std::string elsewhere = h.repo.commit_file("e.txt", "e\n", "elsewhere");
    h.repo.checkout("main");
    h.repo.merge("other");
    h.repo.commit_file("c.txt", "c\n", "after");

    for (const auto& [name, commit] : {std::pair{"second-parent side of a merge", side},
                                       std::pair{"commit of another branch", elsewhere}}) {
        SCOPED_TRACE(name);
        const std::string before = repository_snapshot(h.repo);
        auto run = run_operation(h, reword(commit, message("x")));
        ASSERT_FALSE(run.result);
        // A refusal with its reason and what to do, not an unexpected failure.
        EXPECT_EQ(run.result.error().display(),
                  "Commit " + commit + " is not on the first-parent history of HEAD; only those commits can be split or "
                  "reworded. Choose a commit of the branch's own line (git log --first-parent), or rewrite this one "
                  "on the branch it was made on.");
        EXPECT_EQ(repository_snapshot(h.repo), before);
    }
}

// A named branch that is not checked out moves alone; a detached HEAD moves itself.
TEST(SplitOrReword, NamedBranchAndDetachedHead) {
    {
        SCOPED_TRACE("branch not checked out");
        Harness h;
        Linear l(h.repo);
        h.repo.branch("topic");
        h.repo.git({"checkout", "-q", "-b", "elsewhere", l.base});
        const std::string head = h.repo.head();
        auto run = run_operation(h, reword(l.target, message("Reworded"), "refs/heads/topic"));
        expect_success(run);
        EXPECT_EQ(h.repo.git({"log", "--format=%s", "topic"}), "after three\nafter two\nafter one\nReworded\nbase");
        EXPECT_EQ(h.repo.rev_parse("main"), l.tip);
        EXPECT_EQ(h.repo.head(), head);
        EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/elsewhere");
    }
    {
        SCOPED_TRACE("detached HEAD");
        Harness h;
        Linear l(h.repo);
        h.repo.git({"checkout", "-q", "--detach"});
        auto run = run_operation(h, reword(l.target, message("Reworded")));
        expect_success(run);
        EXPECT_EQ(h.repo.git({"log", "--format=%s"}), "after three\nafter two\nafter one\nReworded\nbase");
        EXPECT_EQ(h.repo.git_result({"symbolic-ref", "-q", "HEAD"}).exit_code, 1);
        EXPECT_EQ(h.repo.rev_parse("main"), l.tip);
    }
}

// The rewritten commits keep their authors exactly (name, e-mail, time, zone) and the replayed
// ones their raw messages byte for byte.
TEST(SplitOrReword, AuthorsAndRawMessagesAreKept) {
    Harness h;
    h.repo.commit_file("a.txt", "1\n", "one");
    h.repo.write_file("a.txt", "2\n");
    h.repo.git({"commit", "-q", "-a", "--author=Ann Other <ann@example.org>", "--date=1600000000 +0530", "-m", "target"});
    const std::string target = h.repo.head();
    h.repo.write_file("b.txt", "b\n");
    h.repo.git({"add", "b.txt"});
    h.repo.git({"commit", "-q", "--cleanup=verbatim", "--author=Bob <bob@example.org>", "--date=1500000000 -0700",
                "-m", "  raw title  \n\n\nbody with trailing blanks   \n\n"});
    const std::string descendant = h.repo.head();
    auto raw_author = [&](const std::string& rev) { return h.repo.git({"log", "-1", "--format=%an <%ae> %ad", "--date=raw", rev}); };
    auto raw_message = [&](const std::string& rev) { return message_bytes(h.repo, rev); };

    for (const bool as_split : {false, true}) {
        SCOPED_TRACE(as_split ? "split" : "reword");
        const std::string tip = h.repo.head();
        auto run = as_split ? run_operation(h, split(h.repo.rev_parse("HEAD~1"), {"a.txt"}, message("newer"), message("older")))
                            : run_operation(h, reword(target, message("reworded")));
        expect_success(run);
        EXPECT_EQ(raw_author("HEAD"), raw_author(descendant));
        EXPECT_EQ(raw_message("HEAD"), raw_message(descendant));
        EXPECT_EQ(raw_author("HEAD~1"), raw_author(target));
        if (as_split) {
            EXPECT_EQ(raw_author("HEAD~2"), raw_author(target));
        }
        EXPECT_EQ(h.repo.rev_parse("HEAD^{tree}"), h.repo.rev_parse(tip + "^{tree}"));
    }
}

// The branch moves only from where the plan saw it: a commit another program added meanwhile
// stays and the operation fails naming both ids. A cancellation seen before a replay step leaves
// the branch as it was.
TEST(SplitOrReword, MovedBranchAndCancellationLeaveTheBranchAlone) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "branch moved meanwhile");
        Harness h;
        Linear l(h.repo);
        DirectContext ctx(h.repo);
        auto plan = SplitOrRewordCommitOperation{reword(l.target, message("x")).args}.prepare(ctx.get());
        ASSERT_TRUE(plan.has_value()) << plan.error().display();
        std::string moved;
        if (cancel) ctx.flag.set();
        else moved = h.repo.commit_file("e.txt", "e\n", "by another program");
        const std::string before = repository_snapshot(h.repo);

        auto done = SplitOrRewordCommitOperation::execute(ctx.get(), SplitOrRewordCommitOperation::initial_state(std::move(*plan)));
        if (cancel) {
            ASSERT_TRUE(done.has_value()) << done.error().display();
            EXPECT_TRUE(std::holds_alternative<git_logic::operations::execution_outcome::Cancelled>(*done));
        } else {
            ASSERT_FALSE(done.has_value());
            const std::string text = done.error().display();
            EXPECT_NE(text.find(l.tip), std::string::npos) << text;
            EXPECT_NE(text.find(moved), std::string::npos) << text;
        }
        EXPECT_EQ(repository_snapshot(h.repo), before);
    }
}

// A split across a file and a folder trading places: the older commit is the commit's tree
// with the chosen paths as the parent has them, whatever order the paths come in; a chosen path
// that is a folder in the parent is that folder there, with everything below it.
TEST(SplitOrReword, SplitAcrossAFileFolderSwap) {
    struct Case {
        const char* name;
        bool file_becomes_folder;  // else the folder a/x becomes the file a
        std::vector<std::string> paths;
        // git's index commands, on the commit's tree, that give the older commit's tree
        // (BLOB: the parent's file).
        std::vector<std::vector<std::string>> older_index;
    };
    const std::vector<Case> cases = {
        {"file a becomes folder a/x, chosen [a, a/x]", true, {"a", "a/x"},
         {{"rm", "-q", "--cached", "a/x"}, {"update-index", "--add", "--cacheinfo", "100644,BLOB,a"}}},
        {"file a becomes folder a/x, chosen [a/x, a]", true, {"a/x", "a"},
         {{"rm", "-q", "--cached", "a/x"}, {"update-index", "--add", "--cacheinfo", "100644,BLOB,a"}}},
        {"folder a/x becomes file a, chosen [a]", false, {"a"},
         {{"rm", "-q", "--cached", "a"}, {"update-index", "--add", "--cacheinfo", "100644,BLOB,a/x"}}},
        {"folder a/x becomes file a, chosen [a, a/x]", false, {"a", "a/x"},
         {{"rm", "-q", "--cached", "a"}, {"update-index", "--add", "--cacheinfo", "100644,BLOB,a/x"}}},
        // a/x as the parent has it needs the folder a: the file a gives way (as git's reset of
        // a/x makes it) and comes back in the newer commit.
        {"folder a/x becomes file a, chosen [a/x]", false, {"a/x"},
         {{"rm", "-q", "--cached", "a"}, {"update-index", "--add", "--cacheinfo", "100644,BLOB,a/x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.write_file(c.file_becomes_folder ? "a" : "a/x", "a\n");
        h.repo.write_file("o", "o\n");
        const std::string parent = h.repo.commit_all("base");
        h.repo.remove_file(c.file_becomes_folder ? "a" : "a/x");
        if (!c.file_becomes_folder) h.repo.remove_file("a");
        h.repo.write_file(c.file_becomes_folder ? "a/x" : "a", "swapped\n");
        h.repo.write_file("o", "o changed\n");
        const std::string commit = h.repo.commit_all("swap");
        const std::string tip = h.repo.commit_file("later.txt", "later\n", "later");

        // The expected older tree, from git's index (BLOB: the parent's file).
        const std::string blob = h.repo.rev_parse(parent + (c.file_becomes_folder ? ":a" : ":a/x"));
        h.repo.git({"read-tree", commit});
        for (auto command : c.older_index) {
            for (auto& word : command)
                if (const auto at = word.find("BLOB"); at != std::string::npos) word.replace(at, 4, blob);
            h.repo.git(command);
        }
        const std::string older_tree = h.repo.git({"write-tree"});
        h.repo.git({"read-tree", "HEAD"});

        auto run = run_operation(h, split(commit, c.paths, message("Newer"), message("Older")));
        expect_success(run);
        EXPECT_EQ(h.repo.rev_parse("HEAD~2^{tree}"), older_tree);
        EXPECT_EQ(h.repo.rev_parse("HEAD~1^{tree}"), h.repo.rev_parse(commit + "^{tree}"));
        EXPECT_EQ(h.repo.rev_parse("HEAD^{tree}"), h.repo.rev_parse(tip + "^{tree}"));
        EXPECT_EQ(h.repo.rev_parse("HEAD~3"), parent);
    }
}

// The replayed descendants' records reach the shared commit cache only with their objects: when
// the objects cannot be written (every loose-object folder taken by a file), the operation fails
// and the cache names no commit that is not in the repository.
TEST(SplitOrReword, FailedWriteLeavesNoUnwrittenCommitInTheCache) {
    Harness h;
    Linear l(h.repo);
    // A reword signs the new commit with its author as committer; rewording it again to the
    // same title writes the same object, so only the descendants' replay needs new objects.
    expect_success(run_operation(h, reword(l.target, message("Target"))));
    const std::string target = h.repo.rev_parse("HEAD~3");
    h.repo.git({"repack", "-adq"});
    h.repo.git({"prune-packed"});
    const auto objects = h.repo.git_dir() / "objects";
    for (int i = 0; i < 256; ++i) {
        const auto fan_out = objects / fmt::format("{:02x}", i);
        std::filesystem::remove_all(fan_out);
        std::ofstream(fan_out) << "not a folder";
    }

    // Another committer, so that no replayed descendant is one the first reword already wrote.
    ScopedEnvironment committer(
        std::vector<std::pair<std::string, std::optional<std::string>>>{{"GIT_COMMITTER_NAME", "Second Run"}});
    DirectContext ctx(h.repo);
    auto plan = SplitOrRewordCommitOperation{reword(target, message("Target")).args}.prepare(ctx.get());
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    auto done = SplitOrRewordCommitOperation::execute(ctx.get(), SplitOrRewordCommitOperation::initial_state(std::move(*plan)));
    ASSERT_FALSE(done.has_value());
    std::vector<std::string> cached;
    ctx.cache->with_exclusive([&](auto& map) { map.for_each_recent_first([&](const auto& id, const auto&) { cached.push_back(id.to_hex()); }); });
    EXPECT_FALSE(cached.empty());
    for (const auto& id : cached) EXPECT_EQ(h.repo.git_result({"cat-file", "-e", id}).exit_code, 0) << id << " is not in the repository";
}

// What prepare cannot find is refused with its exact text.
TEST(SplitOrReword, PrepareRefusals) {
    Harness h;
    Linear l(h.repo);
    const std::string absent(40, 'a');
    struct Case {
        rc::SplitOrRewordCommit command;
        std::string text;
        bool prefix_only = false;
    };
    const std::vector<Case> cases{
        {reword(absent, message("x")), "Failed to load commit to split " + absent},
        {reword(l.target, message("x"), "refs/heads/none"), "Failed to find reference branch refs/heads/none: ", true},
        {reword(l.target, message("x"), "HEAD"), "Cannot move 'HEAD': only local branches (refs/heads/...) can be moved"},
    };
    const std::string before = repository_snapshot(h.repo);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto run = run_operation(h, c.command);
        ASSERT_FALSE(run.result);
        if (c.prefix_only) {
            EXPECT_EQ(generic_text(run.result).rfind(c.text, 0), 0u) << error_text(run.result);
        } else {
            EXPECT_EQ(run.result.error(), sc::BackendError::generic(c.text));
        }
        EXPECT_EQ(repository_snapshot(h.repo), before);
    }
}

// Chosen paths the commit does not change (unchanged, absent on both sides, below a file) keep
// their content in both commits; when no chosen path changes, the newer commit changes nothing
// and is still made. As git's stop at the commit, reset of the paths to the parent, amend, reset
// of the paths to the commit and commit; the descendant follows.
TEST(SplitOrReword, SplitOfPathsTheCommitDoesNotChange) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
        {"one changed path, one unchanged", {"same.txt", "b.txt"}},
        {"only an unchanged path", {"same.txt"}},
        {"unchanged, absent and below a file", {"same.txt", "missing.txt", "b.txt/x"}},
        {"an added path and an absent one", {"missing.txt", "c.txt"}},
    };
    for (const auto& [name, paths] : cases) {
        SCOPED_TRACE(name);
        Harness h;
        const std::string base = base_and_two_changes(h.repo);
        h.repo.write_file("c.txt", "c\n");
        const std::string target = h.repo.commit_all("target");
        h.repo.commit_file("a.txt", "a3\n", "after");
        Twin twin(h.repo);
        const std::string tip_tree = h.repo.rev_parse("HEAD^{tree}");

        auto run = run_operation(h, split(target, paths, message("Newer part"), message("Older part")));
        expect_success(run);
        std::string listed;
        for (const auto& p : paths) listed += " " + p;
        git_rebase_with_exec(twin.repo(), target,
                             "git reset -q HEAD^ --" + listed + " && git commit -q --allow-empty --amend -m \"Older part\" && "
                             "git reset -q " + target + " --" + listed + " && "
                             "git commit -q --allow-empty --date=\"$(git log -1 --format=%ad --date=raw)\" -m \"Newer part\"");

        EXPECT_EQ(history(h.repo), history(twin.repo()));
        for (const char* rev : {"HEAD~1", "HEAD~2"})
            EXPECT_EQ(h.repo.rev_parse(std::string(rev) + "^{tree}"), twin.repo().rev_parse(std::string(rev) + "^{tree}")) << rev;
        EXPECT_EQ(h.repo.rev_parse("HEAD~1^{tree}"), h.repo.rev_parse(target + "^{tree}"));
        EXPECT_EQ(h.repo.rev_parse("HEAD^{tree}"), tip_tree);
        EXPECT_EQ(h.repo.rev_parse("HEAD~3"), base);
        EXPECT_EQ(h.repo.read_file("same.txt"), "same\n");
    }
}

// A new message needs a title: a reword, or either message of a split, whose title is empty or
// white space is refused as a commit with such a title is, and nothing changes.
TEST(SplitOrReword, BlankTitlesAreRefused) {
    Harness h;
    Linear l(h.repo);
    const std::string before = repository_snapshot(h.repo);
    const std::string subjects = h.repo.git({"log", "--format=%s"});
    const std::vector<std::pair<const char*, rc::SplitOrRewordCommit>> cases{
        {"reword, empty title", reword(l.target, message(""))},
        {"reword, blank title and a body", reword(l.target, message(" \t\n\u3000", "a body"))},
        {"split, blank newer title", split(l.target, {"b.txt"}, message("  "), message("Older"))},
        {"split, blank older title", split(l.target, {"b.txt"}, message("Newer"), message("\n"))},
    };
    for (const auto& [name, command] : cases) {
        SCOPED_TRACE(name);
        auto run = run_operation(h, command);
        EXPECT_EQ(run.result, Result<RunOutcome>(std::unexpected(sc::BackendError::git("Commit message cannot be empty"))));
        EXPECT_EQ(repository_snapshot(h.repo), before);
        EXPECT_EQ(h.repo.git({"log", "--format=%s"}), subjects);
    }
}

// Splitting the tip: no replay. The operation's lines in order.
TEST(SplitOrReword, SplitOfTheTipAndItsLines) {
    Harness h;
    const std::string base = base_and_two_changes(h.repo);
    const std::string tip = h.repo.commit_all("tip");

    auto run = run_operation(h, split(tip, {"b.txt"}, message("B part"), message("A part")),
                             {&git_logic::operations::operation_logger(git_logic::operations::kSplitOrRewordLogTarget)});
    expect_success(run);
    const std::string newer = h.repo.head();
    const std::string older = h.repo.rev_parse("HEAD~1");
    EXPECT_EQ(h.repo.rev_parse("HEAD^{tree}"), h.repo.rev_parse(tip + "^{tree}"));
    EXPECT_EQ(h.repo.rev_parse("HEAD~2"), base);
    EXPECT_EQ(h.repo.git({"diff", "--name-only", base, older}), "a.txt");
    EXPECT_EQ(h.repo.git({"diff", "--name-only", older, newer}), "b.txt");

    const std::string p = "Split-or-reword-commit: ";
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "info [" + run.op_key + "] OperationRunner starting",
                             "debug " + p + "Preparing plan for commit " + tip,
                             "info " + p + "Finding descendants of commit " + tip,
                             "info " + p + "Operating on workspace HEAD",
                             "info " + p + "Found 0 descendants to replay",
                             "info " + p + "Plan prepared successfully",
                             "info [" + run.op_key + "] Preparation successful, starting execute loop",
                             "debug " + p + "Executing with 0 remaining operations",
                             "info " + p + "Performing commit split",
                             "info " + p + "Created first commit " + older,
                             "info " + p + "Created second commit " + newer,
                             "info " + p + "Finalizing operation with integrity check.",
                             "info Integrity check passed. Updating reference: HEAD",
                             "info " + p + "Updating attached HEAD to " + newer,
                             "info " + p + "Operation completed successfully",
                             "info [" + run.op_key + "] Operation completed successfully in 0.00ms",
                         }));
    EXPECT_TRUE(run.statuses.empty());
}
