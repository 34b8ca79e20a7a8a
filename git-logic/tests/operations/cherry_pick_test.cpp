// Cherry-pick through the runner, compared with git cherry-pick of the same commits in
// topological order on a twin copy.
#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "replay_test_support.hpp"

namespace {

using namespace replay_test;

std::string numbered(int from, int to, std::string_view tag = "line") {
    std::string s;
    for (int i = from; i <= to; ++i) s += std::string(tag) + " " + std::to_string(i) + "\n";
    return s;
}

// One scenario: the picked ids in request order, the same ids in the order git picks them,
// the target branch, and extra options for git.
struct Picks {
    // Goes to the runner exactly as listed, so it may be out of order or name an id twice.
    std::vector<std::string> request;
    // Left empty when the history allows more than one valid order; the test then reads the order
    // back from the commits the runner made and checks it before handing it to git.
    std::vector<std::string> git_order;
    std::string target = "refs/heads/main";
    // Placed between "cherry-pick" and the ids on git's command line; the runner gets no
    // counterpart.
    std::vector<std::string> git_options;
};

struct PickCase {
    const char* name;
    std::function<Picks(const TempRepo&)> build;
    // Must agree with the branch build leaves checked out. When true, the index and files are
    // compared with the twin's; when false, HEAD and the files must be what they were before the
    // run.
    bool checked_out;  // the target is HEAD's branch
};
// Test output names the case rather than dumping its bytes.
void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

// main: base with a.txt (20 lines) and docs/c.txt; "feature" forks from base.
void make_base(const TempRepo& repo) {
    // HEAD stays on the starting branch: "feature" is only created here, so a case has to check it
    // out before committing to it.
    repo.write_file("a.txt", numbered(1, 20));
    repo.write_file("docs/c.txt", "c\n");
    repo.commit_all("base");
    repo.branch("feature");
}

const std::vector<PickCase> kPickCases = {
    {"two commits given newest first onto the checked-out branch",
     [](const TempRepo& repo) {
         make_base(repo);
         // Gives main a commit that feature lacks, so the picks land on a tip that is not their
         // original parent.
         repo.commit_file("main.txt", "main\n", "main work");
         repo.checkout("feature");
         const auto one = repo.commit_file("docs/c.txt", "c one\n", "feature one");
         const auto two = repo.commit_file("new/dir/n.txt", "n\n", "feature two");
         repo.checkout("main");
         return Picks{{two, one}, {one, two}};
     },
     true},
    {"same file changed apart on both branches is merged",
     [](const TempRepo& repo) {
         make_base(repo);
         std::string a = numbered(1, 20);
         a.replace(a.find("line 18"), 7, "main 18");
         repo.commit_file("a.txt", a, "main edit");
         repo.checkout("feature");
         std::string f = numbered(1, 20);
         f.replace(f.find("line 2\n"), 6, "feat 2");
         const auto pick = repo.commit_file("a.txt", f, "feature edit");
         repo.checkout("main");
         return Picks{{pick}, {pick}};
     },
     true},
    {"onto another branch, the working tree untouched",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.branch("target");
         // HEAD is still on main, so this commit and the deletion after it move main while
         // "target" stays at base. The working tree therefore already lacks a.txt, and picking
         // onto target must not bring it back.
         const auto pick = repo.commit_file("docs/c.txt", "c main\n", "main change");
         const auto del = [&] {
             repo.remove_file("a.txt");
             return repo.commit_all("delete a");
         }();
         return Picks{{pick, del}, {pick, del}, "refs/heads/target"};
     },
     false},
    {"commits of two unrelated branches and an id given twice",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.checkout("feature");
         const auto f1 = repo.commit_file("f1.txt", "f1\n", "feature f1");
         repo.git({"checkout", "-q", "--orphan", "lonely"});
         // An orphan checkout keeps the index and files of the branch it leaves. Emptying the
         // index and then deleting the three files makes "lonely root" a parentless commit that
         // holds l1.txt alone.
         repo.git({"rm", "-rq", "--cached", "."});
         for (const char* p : {"a.txt", "docs/c.txt", "f1.txt"}) repo.remove_file(p);
         const auto l1 = repo.commit_file("l1.txt", "l1\n", "lonely root");
         const auto l2 = repo.commit_file("l2.txt", "l2\n", "lonely two");
         repo.checkout("main");
         // Four ids, three distinct: l2 is listed twice and must be picked once. No order is given
         // because feature and lonely share no history; only l1 before l2 is fixed.
         return Picks{{l2, f1, l1, l2}, {}, "refs/heads/main"};
     },
     true},
    {"both sides of a fork and the fork point itself, onto a branch below them",
     [](const TempRepo& repo) {
         repo.write_file("a.txt", numbered(1, 20));
         repo.commit_all("root");
         repo.branch("target");
         const auto fork = repo.commit_file("fork.txt", "fork\n", "fork point");
         repo.branch("feature");
         const auto m1 = repo.commit_file("m1.txt", "m1\n", "main one");
         repo.checkout("feature");
         const auto f1 = repo.commit_file("f1.txt", "f1\n", "feature one");
         const auto f2 = repo.commit_file("f2.txt", "f2\n", "feature two");
         repo.checkout("main");
         // f2 is requested ahead of its ancestors. A valid result starts with fork and has f1
         // before f2, while m1 may stand anywhere after fork, so no single order can be written
         // down.
         return Picks{{f2, m1, fork, f1}, {}, "refs/heads/target"};
     },
     false},
    {"a commit that was empty to begin with is kept",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.checkout("feature");
         const auto e = repo.commit_empty("empty on purpose");
         const auto f = repo.commit_file("f.txt", "f\n", "after the empty one");
         repo.checkout("main");
         // git cherry-pick stops at a commit that was empty from the start unless it is given
         // --allow-empty, so the twin needs the option to keep it.
         return Picks{{e, f}, {e, f}, "refs/heads/main", {"--allow-empty"}};
     },
     true},
    {"an executable file, a symbolic link and a rename",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.checkout("feature");
         repo.write_file("run.sh", "#!/bin/sh\n", true);
         repo.write_symlink("link", "a.txt");
         repo.git({"mv", "docs/c.txt", "docs/renamed.txt"});
         const auto pick = repo.commit_all("modes and rename");
         repo.checkout("main");
         return Picks{{pick}, {pick}};
     },
     true},
};

class CherryPickMatchesGit : public ::testing::TestWithParam<PickCase> {};

// Each case is built once and copied; the runner picks in the original and git picks in the copy.
// The two are then compared by the commits added, the final tree and, for a checked-out target,
// the index and files.
TEST_P(CherryPickMatchesGit, SameCommitsTreesAndCheckout) {
    const PickCase& c = GetParam();
    TempRepo repo;
    Picks picks = c.build(repo);
    // Read before the run because it is the lower end of every range below: old_tip..target is
    // then exactly what the pick added, in the original and in the twin.
    const std::string old_tip = branch_tip(repo, picks.target);
    const auto head_before = write_ops_test::file_bytes(repo.git_dir() / "HEAD");
    const auto files_before = files_below(repo.path(), repo.path() / ".git");
    // The copy has to be taken before the runner starts, so that git begins from the same state.
    Twin twin(repo);

    auto run = run_command(repo, cherry_pick(picks.request, picks.target));
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    EXPECT_EQ(*run.result, ops::RunOutcome::Completed);
    EXPECT_TRUE(run.pauses.empty());

    // git picks the same commits (in the order git walks them when none was given).
    const TempRepo& g = twin.repo();
    std::vector<std::string> order = picks.git_order;
    if (order.empty()) {
        // Unrelated histories, or two sides of a fork, have no one topological order: git picks
        // them in the order we chose, which must keep every commit after its ancestors.
        std::map<std::string, std::string> by_subject;
        // Picked commits have new ids, so the subject line is what ties a result back to its
        // source. This needs distinct subjects within a case; an id given twice just fills the
        // same entry again.
        for (const auto& id : picks.request) by_subject[repo.git({"log", "-1", "--format=%s", id})] = id;
        const std::set<std::string> distinct(picks.request.begin(), picks.request.end());
        std::istringstream in(repo.git({"log", "--reverse", "--format=%s", old_tip + ".." + picks.target}));
        // A subject that was not requested makes at() throw, which fails the test.
        for (std::string subject; std::getline(in, subject);) order.push_back(by_subject.at(subject));
        // Catches a dropped commit as well as a repeated id that was picked twice: the
        // unrelated-branches case must give 3, not 4.
        EXPECT_EQ(order.size(), distinct.size());
        // For each pair, the later commit must not be an ancestor of the earlier one.
        // --is-ancestor exits with 0 when it is, so f1 placed ahead of fork would fail at the pair
        // (f1, fork).
        for (std::size_t i = 0; i < order.size(); ++i)
            for (std::size_t j = i + 1; j < order.size(); ++j)
                EXPECT_NE(repo.git_result({"merge-base", "--is-ancestor", order[j], order[i]}).exit_code, 0);
    }
    // git picks onto HEAD, so the twin has to stand on the target first. The prefix is cut,
    // "refs/heads/target" becoming "target", because checking out the full reference name would
    // detach HEAD and leave the branch behind.
    if (!c.checked_out) g.git({"checkout", "-q", picks.target.substr(std::string("refs/heads/").size())});
    std::vector<std::string> args{"cherry-pick"};
    args.insert(args.end(), picks.git_options.begin(), picks.git_options.end());
    args.insert(args.end(), order.begin(), order.end());
    g.git(args);

    EXPECT_EQ(describe_range(repo, old_tip + ".." + picks.target), describe_range(g, old_tip + ".." + picks.target));
    EXPECT_EQ(repo.git({"rev-parse", picks.target + "^{tree}"}), g.git({"rev-parse", picks.target + "^{tree}"}));
    if (c.checked_out) {
        EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), picks.target);
        // ls-files -s prints mode, blob id and path, so a lost executable bit or a symbolic link
        // stored as a plain file shows up here.
        EXPECT_EQ(repo.git({"ls-files", "-s"}), g.git({"ls-files", "-s"}));
        EXPECT_EQ(files_below(repo.path(), repo.path() / ".git"), files_below(g.path(), g.path() / ".git"));
        EXPECT_EQ(repo.status_porcelain(), "");
    } else {
        EXPECT_EQ(write_ops_test::file_bytes(repo.git_dir() / "HEAD"), head_before);
        EXPECT_EQ(files_below(repo.path(), repo.path() / ".git"), files_before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CherryPickMatchesGit, ::testing::ValuesIn(kPickCases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so spaces and commas turn into underscores. Two case names
                             // that differ only in punctuation would collide. The cast keeps
                             // isalnum defined for negative char values.
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// A commit whose change the target already has is skipped; the rest still lands.
TEST(CherryPick, CommitThatBecomesEmptyIsSkipped) {
    TempRepo repo;
    make_base(repo);
    repo.commit_file("docs/c.txt", "same\n", "main has it");
    repo.checkout("feature");
    // Makes the same change from "c" to "same" that main already has, so applying it to main
    // leaves the tree as it is.
    const auto dup = repo.commit_file("docs/c.txt", "same\n", "feature has it too");
    const auto other = repo.commit_file("o.txt", "o\n", "other");
    repo.checkout("main");
    const auto old_tip = repo.head();
    auto run = run_command(repo, cherry_pick({dup, other}, "refs/heads/main"));
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    // Two commits were requested and one may land; the subject check that follows shows it is the
    // second.
    EXPECT_EQ(repo.git({"rev-list", "--count", old_tip + "..main"}), "1");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "other");
    EXPECT_EQ(repo.status_porcelain(), "");
}

// Nothing to pick: the branch stays where it is.
TEST(CherryPick, EmptyRequestMovesNothing) {
    TempRepo repo;
    make_base(repo);
    const auto before = snapshot(repo);
    auto run = run_command(repo, cherry_pick({}, "refs/heads/main"));
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    expect_unchanged(before, repo);
}

// Refusals change nothing at all.
TEST(CherryPick, RefusalsLeaveTheRepositoryAsItWas) {
    struct Refusal {
        const char* name;
        std::function<sc::RepositoryCommand(const TempRepo&, const std::string& pick)> command;
        // Runs with main checked out, after the commit to pick exists and before the snapshot, so
        // what it makes dirty belongs to the state that must survive. May be null.
        std::function<void(const TempRepo&)> prepare;
        // Only the start of the message is fixed; some entries end where further detail follows.
        std::string expected_prefix;
    };
    const std::vector<Refusal> refusals = {
        {"dirty working tree with the target on HEAD's branch",
         [](const TempRepo&, const std::string& pick) { return cherry_pick({pick}, "refs/heads/main"); },
         [](const TempRepo& repo) { repo.write_file("a.txt", "dirty\n"); },
         "Generic: Workspace is dirty. This operation requires a clean working directory."},
        {"untracked file counts as dirty",
         [](const TempRepo&, const std::string& pick) { return cherry_pick({pick}, "refs/heads/main"); },
         [](const TempRepo& repo) { repo.write_file("untracked.txt", "u\n"); },
         "Generic: Workspace is dirty. This operation requires a clean working directory."},
        {"a remote-tracking branch",
         [](const TempRepo&, const std::string& pick) { return cherry_pick({pick}, "refs/remotes/origin/main"); },
         [](const TempRepo& repo) { repo.git({"update-ref", "refs/remotes/origin/main", "main"}); },
         "Generic: Cannot rewrite 'refs/remotes/origin/main': only local branches"},
        {"an id that names no commit",
         [](const TempRepo&, const std::string&) {
             // Well formed at 40 hex digits, so it gets past id parsing and fails only when the
             // commit is looked up.
             return cherry_pick({"1234567890123456789012345678901234567890"}, "refs/heads/main");
         },
         nullptr, "Generic: Failed to push commit 1234567890123456789012345678901234567890 to revwalk: "},
        {"a target branch that does not exist",
         [](const TempRepo&, const std::string& pick) { return cherry_pick({pick}, "refs/heads/nope"); }, nullptr,
         "Generic: Target branch reference 'refs/heads/nope' not found: "},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        TempRepo repo;
        make_base(repo);
        repo.checkout("feature");
        const auto pick = repo.commit_file("f.txt", "f\n", "feature");
        repo.checkout("main");
        if (r.prepare) r.prepare(repo);
        const auto before = snapshot(repo);
        auto run = run_command(repo, r.command(repo, pick));
        ASSERT_FALSE(run.result.has_value());
        // rfind with position 0 can match only at the very start, which makes this a starts-with
        // test.
        EXPECT_EQ(error_text(run).rfind(r.expected_prefix, 0), 0u) << error_text(run);
        expect_unchanged(before, repo);
    }
}

// A dirty working tree does not stop a pick onto another branch, and stays as it was.
TEST(CherryPick, DirtyTreeIsFineForAnotherBranch) {
    TempRepo repo;
    make_base(repo);
    repo.checkout("feature");
    const auto pick = repo.commit_file("f.txt", "f\n", "feature");
    repo.checkout("main");
    repo.branch("target");
    repo.write_file("a.txt", "dirty\n");
    repo.write_file("untracked.txt", "u\n");
    // Staging one file and leaving a.txt merely edited makes both the index and the working tree
    // differ from HEAD, so a reset of either would show.
    repo.git({"add", "untracked.txt"});
    const auto index_before = repo.git({"ls-files", "-s"});
    const auto files_before = files_below(repo.path(), repo.path() / ".git");
    auto run = run_command(repo, cherry_pick({pick}, "refs/heads/target"));
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    // target still stands at base, the parent of the picked commit, so the result must have
    // exactly that commit's tree.
    EXPECT_EQ(repo.git({"rev-parse", "target^{tree}"}), repo.git({"rev-parse", pick + "^{tree}"}));
    EXPECT_EQ(repo.git({"ls-files", "-s"}), index_before);
    EXPECT_EQ(files_below(repo.path(), repo.path() / ".git"), files_before);
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
}

// A detached HEAD: no branch counts as HEAD's, HEAD stays detached and nothing is checked out.
TEST(CherryPick, DetachedHeadStaysDetached) {
    TempRepo repo;
    make_base(repo);
    repo.checkout("feature");
    const auto pick = repo.commit_file("f.txt", "f\n", "feature");
    // HEAD is detached at the very commit main points to, so matching by commit instead of by
    // branch name would wrongly treat main as checked out.
    repo.git({"checkout", "-q", "--detach", "main"});
    const auto head = repo.head();
    auto run = run_command(repo, cherry_pick({pick}, "refs/heads/main"));
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    EXPECT_EQ(repo.head(), head);
    // HEAD and main were equal before the run, so a difference now proves that main moved on
    // without HEAD.
    EXPECT_NE(repo.git({"rev-parse", "main"}), head);
    // With -q, symbolic-ref exits with 1 when HEAD is not a symbolic reference, that is, when it
    // is still detached.
    EXPECT_EQ(repo.git_result({"symbolic-ref", "-q", "HEAD"}).exit_code, 1);
}

}  // namespace
