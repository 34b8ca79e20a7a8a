// Author dates that do not fit 32 bits (from 2106 on, before 1970) through every history
// rewrite: each new commit keeps its author line byte for byte, as git cherry-pick does on a
// twin copy, and with the committer date fixed on both sides the new commits are git's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "replay_test_support.hpp"

namespace {

using namespace replay_test;
using write_ops_test::ScopedEnvironment;

constexpr const char* kCommitterDate = "1700000000 +0000";
// Our runs sign with the committer date git's runs get.
const std::vector<std::pair<std::string, std::optional<std::string>>> kFixedCommitter{
    {"GIT_COMMITTER_DATE", kCommitterDate}};
// 2106 exactly, 2286 with a negative zone, 1900 with a positive one, and an ordinary date.
const std::vector<std::string> kAuthorDates = {"4294967296 +0000", "10000000000 -0700", "-2208988800 +0130",
                                               "1600000000 -0230"};

// main: base, then "main work". feature: from base one commit per author date, each adding
// fN.txt and gN.txt; the one at `conflict_at` also adds c.txt. other: main plus a c.txt of its
// own, so picking that feature commit onto it conflicts.
struct DatedHistory {
    TempRepo repo;
    std::string base, main_tip, other_tip;
    std::vector<std::string> feature;  // oldest first, one per author date

    explicit DatedHistory(std::size_t conflict_at = 1) {
        repo.write_file("a.txt", "a\n");
        base = repo.commit_all("base");
        main_tip = repo.commit_file("main.txt", "main\n", "main work");
        repo.branch("other");
        repo.git({"checkout", "-q", "-b", "feature", base});
        std::string parent = base;
        for (std::size_t i = 0; i < kAuthorDates.size(); ++i) {
            const std::string n = std::to_string(i + 1);
            repo.write_file("f" + n + ".txt", "f" + n + "\n");
            repo.write_file("g" + n + ".txt", "g" + n + "\n");
            if (i == conflict_at) repo.write_file("c.txt", "feature\n");
            repo.git({"add", "-A"});
            const std::string object = "tree " + repo.git({"write-tree"}) + "\nparent " + parent +
                                       "\nauthor Dated Author <dated@example.com> " + kAuthorDates[i] +
                                       "\ncommitter Test Author <author@example.com> 1600000000 +0000\n\nfeature " + n +
                                       "\n";
            auto written = repo.git_result({"hash-object", "-t", "commit", "-w", "--stdin"}, object);
            EXPECT_EQ(written.exit_code, 0) << written.err;
            parent = written.out.substr(0, 40);
            repo.git({"update-ref", "refs/heads/feature", parent});
            feature.push_back(parent);
        }
        repo.checkout("other");
        other_tip = repo.commit_file("c.txt", "other\n", "other c");
        repo.checkout("main");
    }
};

// One header line of a commit as `git cat-file -p` shows it ("author ...", "committer ...").
std::string header_line(const TempRepo& repo, const std::string& id, const std::string& name) {
    std::istringstream lines(repo.git({"cat-file", "-p", id}));
    for (std::string line; std::getline(lines, line) && !line.empty();)
        if (line.starts_with(name + " ")) return line;
    return "<no " + name + " line>";
}

// The identity and date of a header line, without its name.
std::string ident_of(const std::string& line) { return line.substr(line.find(' ') + 1); }

// git with the committer date of our runs.
void git_fixed(const TempRepo& repo, const std::vector<std::string>& args) {
    auto options = test_support::git_options(repo.path());
    options.env["GIT_COMMITTER_DATE"] = kCommitterDate;
    std::vector<std::string> argv{"git", "-c", "core.quotePath=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = test_support::run_process(argv, options);
    EXPECT_EQ(r.exit_code, 0) << "git " << args.front() << ": " << r.err;
}

std::vector<std::string> first_parent_ids(const TempRepo& repo, const std::string& range) {
    std::vector<std::string> ids;
    std::istringstream lines(repo.git({"rev-list", "--reverse", "--first-parent", range}));
    for (std::string id; std::getline(lines, id);) ids.push_back(id);
    return ids;
}

// Each new commit of `range` against the commit it replays: the author line byte for byte, and
// git's cherry-pick of that commit onto the same parent (committer date fixed) gives the very
// same commit.
void expect_replays_equal_git_picks(const TempRepo& repo, const std::string& range,
                                    const std::vector<std::string>& replayed) {
    const auto made = first_parent_ids(repo, range);
    ASSERT_EQ(made.size(), replayed.size());
    Twin twin(repo);
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(replayed[i]);
        EXPECT_EQ(header_line(repo, made[i], "author"), header_line(repo, replayed[i], "author"));
        twin.repo().git({"checkout", "-q", "--detach", made[i] + "^"});
        git_fixed(twin.repo(), {"cherry-pick", replayed[i]});
        EXPECT_EQ(twin.repo().head(), made[i]);
    }
}

TEST(ReplayDates, CherryPickKeepsEveryAuthorLineAsGit) {
    DatedHistory h;
    Twin twin(h.repo);
    {
        ScopedEnvironment committer(kFixedCommitter);
        auto run = run_command(h.repo, cherry_pick(h.feature, "refs/heads/main"));
        ASSERT_TRUE(run.result.has_value()) << error_text(run);
        EXPECT_EQ(*run.result, ops::RunOutcome::Completed);
    }
    std::vector<std::string> picks{"cherry-pick"};
    picks.insert(picks.end(), h.feature.begin(), h.feature.end());
    git_fixed(twin.repo(), picks);

    const auto ours = first_parent_ids(h.repo, h.main_tip + "..main");
    const auto gits = first_parent_ids(twin.repo(), h.main_tip + "..main");
    ASSERT_EQ(ours.size(), kAuthorDates.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(kAuthorDates[i]);
        EXPECT_EQ(header_line(h.repo, ours[i], "author"), "author Dated Author <dated@example.com> " + kAuthorDates[i]);
        EXPECT_EQ(header_line(h.repo, ours[i], "author"), header_line(twin.repo(), gits[i], "author"));
    }
    EXPECT_EQ(ours, gits);
    EXPECT_EQ(h.repo.status_porcelain(), "");
}

TEST(ReplayDates, ReorderKeepsEveryAuthorLineAsGit) {
    DatedHistory h;
    {
        ScopedEnvironment committer(kFixedCommitter);
        auto run = run_command(h.repo, reorder({h.feature[0]}, h.feature[3], "after", "refs/heads/feature"));
        ASSERT_TRUE(run.result.has_value()) << error_text(run);
        EXPECT_EQ(*run.result, ops::RunOutcome::Completed);
    }
    expect_replays_equal_git_picks(h.repo, h.base + "..feature", {h.feature[1], h.feature[2], h.feature[3], h.feature[0]});
}

sc::RepositoryCommand split_or_reword(const std::string& commit, std::vector<std::string> paths) {
    sc::SplitOrRewordCommitArgs args{oid(commit), {"Newer", std::nullopt}, {"Older", std::nullopt}, {}, std::nullopt};
    for (auto& p : paths) args.partial_file_operations.push_back({std::move(p), {}});
    args.target_branch_ref = sc::BranchRef("refs/heads/feature");
    return sc::repository_command::SplitOrRewordCommit{std::move(args)};
}

// A reword and a split of each dated commit: the rewritten commits keep the author line, the
// reworded and the newer split commit take it as committer line too, and the descendants are
// git's picks.
TEST(ReplayDates, RewordAndSplitKeepEveryAuthorLine) {
    for (const bool as_split : {false, true}) {
        for (std::size_t at = 0; at < kAuthorDates.size(); ++at) {
            SCOPED_TRACE((as_split ? "split of " : "reword of ") + kAuthorDates[at]);
            DatedHistory h;
            const std::string n = std::to_string(at + 1);
            {
                ScopedEnvironment committer(kFixedCommitter);
                auto run = run_command(
                    h.repo, split_or_reword(h.feature[at], as_split ? std::vector<std::string>{"g" + n + ".txt"}
                                                                    : std::vector<std::string>{}));
                ASSERT_TRUE(run.result.has_value()) << error_text(run);
                EXPECT_EQ(*run.result, ops::RunOutcome::Completed);
            }
            const auto line = first_parent_ids(h.repo, h.base + "..feature");
            const std::size_t rewritten = as_split ? 2 : 1;
            ASSERT_EQ(line.size(), kAuthorDates.size() - 1 + rewritten);
            const std::string author = header_line(h.repo, h.feature[at], "author");
            for (std::size_t k = at; k < at + rewritten; ++k)
                EXPECT_EQ(header_line(h.repo, line[k], "author"), author);
            EXPECT_EQ(header_line(h.repo, line[at + rewritten - 1], "committer"), "committer " + ident_of(author));
            if (as_split) {
                EXPECT_EQ(header_line(h.repo, line[at], "committer"),
                          "committer Test Author <author@example.com> " + std::string(kCommitterDate));
            }

            const std::string newest_rewritten = line[at + rewritten - 1];
            std::vector<std::string> descendants(h.feature.begin() + static_cast<std::ptrdiff_t>(at) + 1, h.feature.end());
            expect_replays_equal_git_picks(h.repo, newest_rewritten + "..feature", descendants);
        }
    }
}

// A pick paused on a conflict at each dated commit, resolved with the commit's side and
// continued: every author line is kept, and the commits are git's. git's own continue cannot
// read a date before 1970 back and writes the current time instead (its cherry-pick without a
// stop keeps the line, as we do), so there only the commits before the stop are compared.
TEST(ReplayDates, ContinueAfterAPauseKeepsEveryAuthorLineAsGit) {
    for (std::size_t at = 0; at < kAuthorDates.size(); ++at) {
        SCOPED_TRACE("conflict at " + kAuthorDates[at]);
        DatedHistory h(at);
        h.repo.checkout("other");
        Twin twin(h.repo);
        {
            ScopedEnvironment committer(kFixedCommitter);
            auto run = run_command(h.repo, cherry_pick(h.feature, "refs/heads/other"),
                                   [&](const auto&, int i) -> std::optional<sc::UserAction> {
                                       if (i > 0) return std::nullopt;
                                       return sc::user_action::ContinueAfterInMemResolution{
                                           {{"c.txt", std::nullopt,
                                             sc::modification_action::AddOrUpdate{
                                                 sc::content_source::ConflictFromConflictData{
                                                     sc::ResolutionStrategy::Theirs}}}},
                                           {"feature " + std::to_string(at + 1), std::nullopt}};
                                   });
            ASSERT_TRUE(run.result.has_value()) << error_text(run);
            EXPECT_EQ(*run.result, ops::RunOutcome::Completed);
            EXPECT_EQ(run.pauses.size(), 1u);
        }
        const TempRepo& g = twin.repo();
        auto options = test_support::git_options(g.path());
        options.env["GIT_COMMITTER_DATE"] = kCommitterDate;
        std::vector<std::string> picks{"git", "cherry-pick"};
        picks.insert(picks.end(), h.feature.begin(), h.feature.end());
        EXPECT_NE(test_support::run_process(picks, options).exit_code, 0);
        g.git({"checkout", "--theirs", "--", "c.txt"});
        g.git({"add", "c.txt"});
        git_fixed(g, {"cherry-pick", "--continue"});

        const auto ours = first_parent_ids(h.repo, h.other_tip + "..other");
        ASSERT_EQ(ours.size(), kAuthorDates.size());
        for (std::size_t i = 0; i < ours.size(); ++i)
            EXPECT_EQ(header_line(h.repo, ours[i], "author"), "author Dated Author <dated@example.com> " + kAuthorDates[i]);
        auto gits = first_parent_ids(g, h.other_tip + "..other");
        auto compared = ours;
        if (kAuthorDates[at].starts_with('-')) {
            compared.resize(at);
            gits.resize(std::min(gits.size(), at));
        }
        EXPECT_EQ(compared, gits);
    }
}

}  // namespace
