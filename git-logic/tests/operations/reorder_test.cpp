// Reorder through the runner, compared with git rebase -i on a twin copy, driven by a
// sequence editor that writes the todo list of the expected order.
#include <gtest/gtest.h>

#include <ostream>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "replay_test_support.hpp"

namespace {

using namespace replay_test;

// main: R (root) then A B C D E, each adding its own file and changing its own far-apart line
// of the shared file s.txt, so every order replays cleanly. X is on a side branch.
struct History {
    TempRepo repo;
    // Maps each letter to the commit's id as first made. A reorder gives moved commits new ids,
    // but the old ones still name the originals, and a twin copied from this repository knows the
    // same ids, so one map serves both sides.
    std::map<char, std::string> id;

    explicit History(bool with_empty_commit = false) {
        std::string shared;
        for (int i = 1; i <= 60; ++i) shared += "line " + std::to_string(i) + "\n";
        repo.write_file("s.txt", shared);
        id['R'] = repo.commit_all("R root");
        int n = 0;
        for (char c : std::string("ABCDE")) {
            ++n;
            if (with_empty_commit && c == 'C') {
                id[c] = repo.commit_empty("C empty on purpose");
                continue;
            }
            const std::string needle = "line " + std::to_string(n * 10) + "\n";
            shared.replace(shared.find(needle), needle.size(), std::string(1, c) + " edit\n");
            repo.write_file("s.txt", shared);
            repo.write_file(std::string(1, c) + ".txt", std::string(1, c) + "\n");
            id[c] = repo.commit_all(std::string(1, c) + " commit\n\nbody of " + c);
        }
        // The side branch starts at B, so X shares R, A and B with main but is not itself
        // reachable from main.
        repo.git({"checkout", "-q", "-b", "side", id['B']});
        id['X'] = repo.commit_file("x.txt", "x\n", "X side");
        repo.checkout("main");
    }

    // Keeps the order and the repeats of the letters: "BB" gives B's id twice and "" an empty
    // list. A letter with no commit makes at() throw.
    std::vector<std::string> ids(const std::string& letters) const {
        std::vector<std::string> out;
        for (char c : letters) out.push_back(id.at(c));
        return out;
    }
};

// git rebase -i <cut> [branch] with the todo list of `order`.
void git_rebase_to(const TempRepo& g, const History& h, const std::string& cut, const std::string& order,
                   const std::string& branch = {}) {
    // Kept beside the repository rather than in it, so the list does not show up as an untracked
    // file in the working tree.
    const auto todo = g.path().parent_path() / "todo.txt";
    {
        // The inner scope closes the stream, so the whole list is on disk before git starts the
        // editor that copies it.
        std::ofstream out(todo);
        for (char c : order) out << "pick " << h.id.at(c) << " " << c << "\n";
    }
    auto options = test_support::git_options(g.path());
    options.env["GIT_SEQUENCE_EDITOR"] = "cp " + todo.string();
    std::vector<std::string> argv{"git", "rebase", "-q", "-i", cut};
    // Given a branch, git rebase checks it out first. Without one it rebases whatever the twin has
    // checked out.
    if (!branch.empty()) argv.push_back(branch);
    const auto r = test_support::run_process(argv, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

struct ReorderCase {
    const char* name;
    std::string moved;      // letters to move, in request order
    char target;
    std::string placement;
    char cut;               // the parent of the deepest affected commit
    std::string expected;   // the new order above the cut
};
// Test output names the case rather than dumping its bytes.
void PrintTo(const ReorderCase& c, std::ostream* os) { *os << c.name; }

// The moved commits go in by their order in history, not in the request, and once each. For "DB"
// after E with cut A, taking B and D out of BCDE leaves CE, and putting them back after E gives
// CEBD. For "AE" before C, BCD is left and becomes BAECD.
const std::vector<ReorderCase> kCases = {
    {"D before C", "D", 'C', "before", 'B', "DCE"},
    {"B after D", "B", 'D', "after", 'A', "CDBE"},
    {"tip to the bottom", "E", 'A', "before", 'R', "EABCD"},
    {"oldest to the top", "A", 'E', "after", 'R', "BCDEA"},
    {"two given newest first", "DB", 'E', "after", 'A', "CEBD"},
    {"an id given twice", "BB", 'D', "before", 'A', "CBDE"},
    {"a block around a target in between", "AE", 'C', "before", 'R', "BAECD"},
    {"an order that does not change", "C", 'B', "after", 'A', "BCDE"},
    {"nothing to move", "", 'C', "before", 'B', "CDE"},
};

class ReorderMatchesRebase : public ::testing::TestWithParam<ReorderCase> {};

TEST_P(ReorderMatchesRebase, SameHistoryAsGit) {
    const ReorderCase& c = GetParam();
    // Every case runs twice on a fresh history, since a branch that is checked out must also have
    // its index and files brought along, while one that is not must move without touching them.
    for (const bool on_head : {true, false}) {
        SCOPED_TRACE(on_head ? "branch checked out" : "another branch checked out");
        History h;
        if (!on_head) h.repo.checkout("side");
        const auto head_before = write_ops_test::file_bytes(h.repo.git_dir() / "HEAD");
        const auto files_before = files_below(h.repo.path(), h.repo.path() / ".git");
        // Copied before the reorder runs, so git starts from the same commits and the ids in h are
        // valid in the twin too.
        Twin twin(h.repo);

        auto run = run_command(h.repo, reorder(h.ids(c.moved), h.id.at(c.target), c.placement));
        ASSERT_TRUE(run.result.has_value()) << error_text(run);
        EXPECT_EQ(*run.result, ops::RunOutcome::Completed);

        // When side is checked out, naming main makes git switch the twin to it. HEAD, index and
        // files of the twin are then no measure for ours, so that branch of the checks below
        // compares with our own state from before.
        git_rebase_to(twin.repo(), h, h.id.at(c.cut), c.expected, on_head ? "" : "main");
        const std::string range = h.id.at(c.cut) + "..main";
        EXPECT_EQ(describe_range(h.repo, range), describe_range(twin.repo(), range));
        EXPECT_EQ(h.repo.git({"rev-parse", "main^{tree}"}), twin.repo().git({"rev-parse", "main^{tree}"}));
        if (on_head) {
            EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
            EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
            EXPECT_EQ(h.repo.status_porcelain(), "");
        } else {
            EXPECT_EQ(write_ops_test::file_bytes(h.repo.git_dir() / "HEAD"), head_before);
            EXPECT_EQ(files_below(h.repo.path(), h.repo.path() / ".git"), files_before);
        }
        if (c.expected == std::string("BCDE")) {
            // Nothing moved: the commits are kept as they were, as git's rebase keeps them.
            EXPECT_EQ(h.repo.git({"rev-parse", "main"}), h.id.at('E'));
        }
    }
}

// A parameter name may hold only letters, digits and underscores, so "D before C" becomes
// "D_before_C". Names must stay distinct after this replacement.
INSTANTIATE_TEST_SUITE_P(Cases, ReorderMatchesRebase, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// A commit that was empty to begin with moves like any other and stays in the history.
TEST(Reorder, EmptyCommitIsKept) {
    History h(true);
    Twin twin(h.repo);
    auto run = run_command(h.repo, reorder(h.ids("C"), h.id.at('E'), "after"));
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    git_rebase_to(twin.repo(), h, h.id.at('B'), "DEC");
    const std::string range = h.id.at('B') + "..main";
    EXPECT_EQ(describe_range(h.repo, range), describe_range(twin.repo(), range));
    // Agreeing with the twin would also hold if both sides had dropped the empty commit. The count
    // of three (D, E and C) rules that out.
    EXPECT_EQ(h.repo.git({"rev-list", "--count", range}), "3");
}

TEST(Reorder, RefusalsLeaveTheRepositoryAsItWas) {
    // Command and text are functions because the ids exist only once a History is built. A command
    // may also prepare the repository it is given, as the last two cases do.
    struct Refusal {
        const char* name;
        std::function<sc::RepositoryCommand(const History&)> command;
        std::function<std::string(const History&)> text;
    };
    const std::vector<Refusal> refusals = {
        {"the root commit",
         [](const History& h) { return reorder(h.ids("R"), h.id.at('C'), "after"); },
         [](const History& h) { return "Generic: Cannot move the root commit " + h.id.at('R'); }},
        {"a commit that is not on the branch",
         [](const History& h) { return reorder(h.ids("X"), h.id.at('C'), "after"); },
         [](const History& h) {
             return "Generic: Commit " + h.id.at('X') + " is not on the first-parent history of 'refs/heads/main'";
         }},
        {"an id that names no commit",
         [](const History& h) {
             return reorder({"1234567890123456789012345678901234567890"}, h.id.at('C'), "after");
         },
         [](const History&) {
             return std::string("Generic: Commit 1234567890123456789012345678901234567890 to move does not exist");
         }},
        {"the target among the commits to move",
         [](const History& h) { return reorder(h.ids("C"), h.id.at('C'), "after"); },
         [](const History& h) { return "Generic: Target commit " + h.id.at('C') + " not found in commit range"; }},
        {"a target on another branch",
         [](const History& h) { return reorder(h.ids("C"), h.id.at('X'), "after"); },
         [](const History& h) { return "Generic: Target commit " + h.id.at('X') + " not found in commit range"; }},
        {"a placement in capitals",
         [](const History& h) { return reorder(h.ids("D"), h.id.at('B'), "Before"); },
         [](const History&) { return std::string("Generic: Invalid placement: Before. Expected 'before' or 'after'"); }},
        {"a remote-tracking branch",
         [](const History& h) {
             // The reference is made to exist and to point at main's own commit, so the refusal
             // can only come from the kind of reference, not from a missing one or from unrelated
             // history.
             h.repo.git({"update-ref", "refs/remotes/origin/main", "main"});
             return reorder(h.ids("D"), h.id.at('B'), "before", "refs/remotes/origin/main");
         },
         [](const History&) {
             return std::string(
                 "Generic: Cannot rewrite 'refs/remotes/origin/main': only local branches (refs/heads/...) can be "
                 "rewritten");
         }},
        {"a dirty working tree",
         [](const History& h) {
             // A.txt is tracked since commit A, so this is a modified file and not merely an
             // untracked one.
             h.repo.write_file("A.txt", "dirty\n");
             return reorder(h.ids("D"), h.id.at('B'), "before");
         },
         [](const History&) {
             return std::string("Generic: Workspace is dirty. This operation requires a clean working directory.");
         }},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        History h;
        // Built before the snapshot is taken, because building it may write a reference or a file.
        // The other way round, that preparation would count as a change made by the refused
        // reorder.
        auto command = r.command(h);
        const auto before = snapshot(h.repo);
        auto run = run_command(h.repo, std::move(command));
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(error_text(run), r.text(h));
        expect_unchanged(before, h.repo);
    }
}

// D and C edit the same line: putting D below C conflicts on D, where git's rebase stops too,
// with the same conflicted path.
struct ConflictHistory {
    TempRepo repo;
    std::string a, b, c, d;
    ConflictHistory() {
        repo.write_file("f.txt", "one\ntwo\nthree\n");
        a = repo.commit_all("A");
        b = repo.commit_file("g.txt", "g\n", "B");
        c = repo.commit_file("f.txt", "one\nC\nthree\n", "C");
        d = repo.commit_file("f.txt", "one\nD\nthree\n", "D");
    }
};

TEST(Reorder, ConflictStopsWhereGitStops) {
    ConflictHistory h;
    Twin twin(h.repo);
    const auto before = snapshot(h.repo);
    auto run = run_command(h.repo, reorder({h.d}, h.c, "before"),
                           [](const auto&, int) { return sc::UserAction(sc::user_action::Abort{}); });
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    ASSERT_EQ(run.pauses.size(), 1u);
    const auto& reason = std::get<sc::pause_reason::InMemConflict>(run.pauses[0].reason);
    EXPECT_EQ(reason.metadata.operation, sc::ConflictOperation::Reorder);
    // The side called ours is B, the commit D is being put on, since D's old parent C has not been
    // replayed yet.
    EXPECT_EQ(reason.metadata.ours, sc::ConflictSide(sc::conflict_side::Commit{oid(h.b), "B"}));
    // The pause lists the files the commit changed, conflicted or not, so the conflicted ones are
    // picked out before comparing with git's unmerged paths.
    std::vector<std::string> conflicted;
    for (const auto& f : reason.changed_files)
        if (std::holds_alternative<sc::conflict_status::Conflicted>(f.conflict_status)) conflicted.push_back(f.path);
    expect_unchanged(before, h.repo);

    const TempRepo& g = twin.repo();
    const auto todo = g.path().parent_path() / "todo.txt";
    {
        std::ofstream out(todo);
        out << "pick " << h.d << " D\npick " << h.c << " C\n";
    }
    auto options = test_support::git_options(g.path());
    options.env["GIT_SEQUENCE_EDITOR"] = "cp " + todo.string();
    // Run directly and not through git_rebase_to, which asserts that the rebase succeeds. Here it
    // has to stop, with REBASE_HEAD naming the commit whose pick failed.
    const auto r = test_support::run_process({"git", "rebase", "-q", "-i", h.b}, options);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(g.git({"rev-parse", "REBASE_HEAD"}), h.d);
    EXPECT_EQ(reason.commit_being_applied_oid, oid(h.d));
    // Git's output is taken as a single element, which fits because f.txt is the one path in
    // conflict. A second path would have to be split off by line.
    EXPECT_EQ(std::vector<std::string>{g.git({"diff", "--name-only", "--diff-filter=U"})}, conflicted);
}

// Resolving a reorder's conflict on disk, then the rest of the sequence conflicts again in
// memory and is resolved there.
TEST(Reorder, ResolveOnDiskThenInMemory) {
    ConflictHistory h;
    // The number i counts the pauses from 0: D's conflict in memory, the same conflict on disk,
    // then C's conflict in memory.
    auto run = run_command(h.repo, reorder({h.d}, h.c, "before"), [&](const auto& p, int i) -> std::optional<sc::UserAction> {
        switch (i) {
            case 0: return sc::user_action::CheckoutConflictToDisk{};
            case 1:
                // Overwrites the checked-out conflict with the resolved text. FromWorkspace below
                // makes the commit take the file from the working tree, so the write has to come
                // first.
                h.repo.write_file("f.txt", "one\nD\nthree\n");
                return sc::user_action::ContinueAfterInternalDiskResolution{
                    {{"f.txt", std::nullopt, sc::modification_action::AddOrUpdate{sc::content_source::FromWorkspace{}}}},
                    {"D", std::nullopt}};
            case 2:
                // C now conflicts with the resolved D; a later in-memory pause reports the
                // file system as changed, since this pass resolved on disk.
                EXPECT_TRUE(std::holds_alternative<sc::pause_reason::InMemConflict>(p.reason));
                EXPECT_TRUE(p.filesystem_changed);
                // Theirs is the commit being applied, here C, so its line replaces the D resolved
                // a step earlier. That is why f.txt ends with "C" in the middle.
                return sc::user_action::ContinueAfterInMemResolution{
                    {{"f.txt", std::nullopt,
                      sc::modification_action::AddOrUpdate{
                          sc::content_source::ConflictFromConflictData{sc::ResolutionStrategy::Theirs}}}},
                    {"C", std::nullopt}};
            // A fourth pause would be answered with a cancellation, and the Completed check below
            // would then fail.
            default: return std::nullopt;
        }
    });
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    EXPECT_EQ(*run.result, ops::RunOutcome::Completed);
    EXPECT_EQ(run.pauses.size(), 3u);
    // The log lists newest first, so this reads as A, B, D, C from the root up: D now lies below
    // C.
    EXPECT_EQ(h.repo.git({"log", "--format=%s", "main"}), "C\nD\nB\nA");
    EXPECT_EQ(h.repo.read_file("f.txt"), "one\nC\nthree\n");
    // Part of this run went through the working tree, so HEAD must be attached to main again at
    // the end, with index and files matching the new tip.
    EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(h.repo.status_porcelain(), "");
}

}  // namespace
