// The branch list against git for-each-ref with upstreams and their ahead/behind tracking.
#include "git_logic/refs/branch_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "../read_ops_test_util.hpp"
#include "shared_contracts/json_writer.hpp"

namespace accel = git_logic::graph_cache;
using git_logic::refs::list_branches;
using read_ops_test::oid;
using shared_contracts::BranchInfo;
using test_support::TempDir;
using test_support::TempRepo;

namespace {

struct Clone {
    TempRepo origin;
    TempDir dir{"stravel-clone"};
    std::optional<TempRepo> clone;
};

std::unique_ptr<Clone> make_clone() {
    auto c = std::make_unique<Clone>();
    TempRepo& origin = c->origin;
    origin.commit_file("a.txt", "1\n", "c1");
    origin.commit_empty("c2");
    origin.branch("feature");
    origin.branch("feature2");
    origin.branch("gone");
    test_support::git_in(c->dir.path(), {"clone", "-q", origin.path().string(), "clone"});
    c->clone.emplace(TempRepo::at(c->dir.path() / "clone"));
    TempRepo& local = *c->clone;
    // main: two ahead and one behind.
    local.commit_empty("l1");
    local.commit_empty("l2");
    origin.commit_empty("o1");
    // feature2: the local branch merged its moved upstream.
    origin.checkout("feature2");
    origin.commit_empty("f2 up 1");
    origin.commit_empty("f2 up 2");
    origin.checkout("main");
    local.git({"fetch", "-q", "origin"});
    local.git({"branch", "-q", "--track", "feature", "origin/feature"});
    local.git({"branch", "-q", "feature2", "origin/feature2~2"});
    local.git({"branch", "-q", "--set-upstream-to=origin/feature2", "feature2"});
    local.checkout("feature2");
    local.commit_empty("f2 local");
    local.merge("origin/feature2", "Merge upstream");
    local.checkout("main");
    // A branch with no upstream, one following a local branch, one whose upstream vanished.
    local.branch("z_plain");
    local.branch("b_local_upstream", "HEAD~1");
    local.git({"branch", "-q", "--set-upstream-to=main", "b_local_upstream"});
    local.git({"branch", "-q", "--track", "gone", "origin/gone"});
    local.git({"update-ref", "-d", "refs/remotes/origin/gone"});
    // Two merge values: git's upstream is the first.
    local.git({"branch", "-q", "--track", "two_merges", "origin/feature"});
    local.git({"config", "--add", "branch.two_merges.merge", "refs/heads/feature2"});
    return c;
}

// What git reports, in our record form.
std::vector<BranchInfo> git_branches(const TempRepo& repo) {
    const std::string out = repo.git({"for-each-ref",
                                      "--format=%(refname)|%(objectname)|%(upstream)|%(upstream:track)|"
                                      "%(upstream:remotename)|%(push:remotename)",
                                      "refs/heads", "refs/remotes"});
    // The remotes; each fixture fetches into refs/remotes/<remote>/, so a tracking ref's remote
    // is the longest remote name its path starts with.
    std::vector<std::string> remotes;
    std::istringstream remote_lines(repo.git({"remote"}));
    for (std::string r; std::getline(remote_lines, r);)
        if (!r.empty()) remotes.push_back(r);
    auto remote_of_tracking_ref = [&](const std::string& ref) -> std::optional<std::string> {
        std::optional<std::string> best;
        for (const auto& r : remotes)
            if (ref.starts_with("refs/remotes/" + r + "/") && (!best || r.size() > best->size())) best = r;
        return best;
    };
    // With no push remote configured git pushes to the only remote, else to origin if there is one.
    const bool has_origin = std::find(remotes.begin(), remotes.end(), "origin") != remotes.end();
    const std::optional<std::string> implied_push =
        remotes.size() == 1 ? std::optional(remotes.front()) : has_origin ? std::optional<std::string>("origin") : std::nullopt;
    std::vector<BranchInfo> list;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string part; std::getline(fields, part, '|');) f.push_back(part);
        f.resize(6);
        if (f[0].ends_with("/HEAD") && f[0].starts_with("refs/remotes/")) continue;  // symbolic
        BranchInfo b;
        b.id = f[0];
        b.headOid = oid(f[1]);
        b.isLocal = f[0].starts_with("refs/heads/");
        // git names only a configured push remote; the local "." is no remote to push to.
        if (b.isLocal && f[5] != ".") b.pushRemoteName = f[5].empty() ? implied_push : std::optional(f[5]);
        if (b.isLocal && !f[4].empty() && f[4] != ".") b.remoteName = f[4];
        if (!b.isLocal) b.remoteName = remote_of_tracking_ref(f[0]);
        if (!f[2].empty() && f[3] != "[gone]") {
            b.upstreamId = f[2];
            b.upstreamOid = oid(repo.rev_parse(f[2]));
            const auto ahead = f[3].find("ahead ");
            if (ahead != std::string::npos) b.ahead = std::stoull(f[3].substr(ahead + 6));
            const auto behind = f[3].find("behind ");
            if (behind != std::string::npos) b.behind = std::stoull(f[3].substr(behind + 7));
        }
        list.push_back(b);
    }
    return list;
}

}  // namespace

TEST(BranchList, MatchesGitForEachRef) {
    read_ops_test::isolate_libgit2_config();
    const auto c = make_clone();
    const auto expected = git_branches((*c->clone));
    auto graph = accel::make_shared_graph();
    auto listed = list_branches((*c->clone).path().string(), {}, graph);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(shared_contracts::to_json(*listed), shared_contracts::to_json(expected));
    // The shapes are really there: diverged main, merged feature2, a local upstream.
    auto find = [&](std::string_view id) {
        for (const auto& b : *listed)
            if (b.id == id) return b;
        return BranchInfo{};
    };
    EXPECT_EQ(std::make_pair(find("refs/heads/main").ahead, find("refs/heads/main").behind), std::make_pair(std::optional<std::uint64_t>{2}, std::optional<std::uint64_t>{1}));
    EXPECT_EQ(find("refs/heads/feature2").ahead, 2u);
    EXPECT_EQ(find("refs/heads/feature2").behind, 0u);
    EXPECT_EQ(find("refs/heads/b_local_upstream").upstreamId, "refs/heads/main");
    EXPECT_EQ(find("refs/heads/gone").upstreamId, std::nullopt);
    EXPECT_EQ(find("refs/heads/two_merges").upstreamId, "refs/remotes/origin/feature");
    EXPECT_GT(graph->graph.node_count(), 0u);
}

TEST(BranchList, OrderLocalFirstThenByName) {
    const auto c = make_clone();
    auto listed = list_branches((*c->clone).path().string(), {}, nullptr);
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& b : *listed) ids.push_back(b.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"refs/heads/b_local_upstream", "refs/heads/feature", "refs/heads/feature2",
                                             "refs/heads/gone", "refs/heads/main", "refs/heads/two_merges",
                                             "refs/heads/z_plain",
                                             "refs/remotes/origin/feature", "refs/remotes/origin/feature2",
                                             "refs/remotes/origin/main"}));
    // Without a graph the upstreams are still filled, the counts are 0.
    for (const auto& b : *listed) {
        EXPECT_EQ(b.ahead, 0u) << b.id;
        EXPECT_EQ(b.behind, 0u) << b.id;
    }
    EXPECT_TRUE((*listed)[4].upstreamOid.has_value());
}

TEST(BranchList, ReusesEntriesWhoseTipsDidNotMove) {
    const auto c = make_clone();
    auto graph = accel::make_shared_graph();
    auto first = list_branches((*c->clone).path().string(), {}, graph);
    ASSERT_TRUE(first);
    git_logic::refs::BranchReuseMap reuse;
    for (auto b : *first) {
        b.ahead = *b.ahead + 100;  // marks an entry taken over as it was
        reuse.emplace(b.id, b);
    }
    auto second = list_branches((*c->clone).path().string(), reuse, graph);
    ASSERT_TRUE(second);
    for (std::size_t i = 0; i < second->size(); ++i) EXPECT_EQ((*second)[i].ahead, *(*first)[i].ahead + 100);

    // The upstreams of main and gone move (a fetch brings origin/gone back): those are counted
    // again, new references are counted fresh, the rest is taken over as it was.
    c->origin.commit_empty("o2");
    (*c->clone).git({"fetch", "-q", "origin"});
    auto third = list_branches((*c->clone).path().string(), reuse, graph);
    ASSERT_TRUE(third);
    auto expected = git_branches((*c->clone));
    for (auto& b : expected) {
        const auto held = reuse.find(b.id);
        if (held != reuse.end() && held->second.headOid == b.headOid && held->second.upstreamOid == b.upstreamOid)
            b = held->second;
    }
    EXPECT_EQ(expected[4].id, "refs/heads/main");
    EXPECT_EQ(expected[4].ahead, 2u);
    EXPECT_EQ(shared_contracts::to_json(*third), shared_contracts::to_json(expected));
}

// The remote of a remote-tracking branch is the one whose fetch refspec maps onto it, and a local
// branch's remotes are those of its configuration, whatever the references are called.
TEST(BranchList, RemoteNamesComeFromTheConfigurationNotFromReferenceNames) {
    read_ops_test::isolate_libgit2_config();
    const auto c = make_clone();
    TempRepo& local = *c->clone;
    local.git({"remote", "add", "team", c->origin.path().string()});
    local.git({"remote", "add", "team/x", c->origin.path().string()});
    local.git({"fetch", "-q", "team"});
    local.git({"fetch", "-q", "team/x"});
    local.git({"config", "remote.origin.fetch", "+refs/heads/*:refs/tracking/A/*"});
    local.git({"fetch", "-q", "origin"});
    local.git({"config", "branch.feature.remote", "team/x"});
    local.git({"config", "branch.feature2.pushRemote", "team"});
    local.git({"config", "remote.pushDefault", "team/x"});
    auto listed = list_branches(local.path().string(), {}, nullptr);
    ASSERT_TRUE(listed) << listed.error();
    auto find = [&](std::string_view id) {
        for (const auto& b : *listed)
            if (b.id == id) return b;
        ADD_FAILURE() << "no " << id;
        return BranchInfo{};
    };
    struct Row {
        std::string id;
        std::optional<std::string> remote;
        std::optional<std::string> push_remote;
    } rows[] = {
        {"refs/remotes/team/main", "team", std::nullopt},
        {"refs/remotes/team/x/main", "team/x", std::nullopt},
        {"refs/remotes/origin/main", std::nullopt, std::nullopt},  // no refspec maps there any more
        {"refs/heads/main", "origin", "team/x"},
        {"refs/heads/feature", "team/x", "team/x"},
        {"refs/heads/feature2", "origin", "team"},
        {"refs/heads/b_local_upstream", std::nullopt, "team/x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        const BranchInfo b = find(row.id);
        EXPECT_EQ(b.remoteName, row.remote);
        EXPECT_EQ(b.pushRemoteName, row.push_remote);
        if (b.isLocal) {
            const auto git = local.git_result({"for-each-ref", "--format=%(upstream)", row.id});
            std::string upstream = git.out.substr(0, git.out.find('\n'));
            EXPECT_EQ(b.upstreamId.value_or(""), upstream);
        }
    }
    EXPECT_EQ(find("refs/heads/main").upstreamId, "refs/tracking/A/main");
}

TEST(BranchList, UnopenablePathIsAGitError) {
    const TempDir dir("stravel-none");
    auto listed = list_branches((dir.path() / "missing").string(), {}, nullptr);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().is<shared_contracts::BackendError::Git>()) << listed.error();
}

// The upstream changes outside while every tip stays where it was: the branch list held from the
// last build must not hand the old upstream back, since push and fetch go where it says.
TEST(BranchList, AHeldEntryFollowsItsUpstreamSettingWhenTheTipsStay) {
    read_ops_test::isolate_libgit2_config();
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> outside;  // git commands run in the clone
        const char* upstream;                           // main's upstream afterwards, as git says
    };
    const std::vector<Case> cases = {
        {"remotes renamed in a ring",
         {{"remote", "rename", "two", "three"}, {"remote", "rename", "one", "two"}, {"remote", "rename", "three", "one"}},
         "refs/remotes/one/main"},
        {"git branch -u to the other remote", {{"branch", "-q", "-u", "one/main", "main"}}, "refs/remotes/one/main"},
        {"git branch -u to another branch of the same tip", {{"branch", "-q", "-u", "two/other", "main"}},
         "refs/remotes/two/other"},
        {"the merge setting alone", {{"config", "branch.main.merge", "refs/heads/other"}}, "refs/remotes/two/other"},
        {"the upstream becomes a local branch", {{"branch", "-q", "-u", "local_twin", "main"}}, "refs/heads/local_twin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo origin;
        origin.commit_file("a.txt", "1\n", "c1");
        origin.branch("other");
        const TempDir dir("stravel-clone");
        test_support::git_in(dir.path(), {"clone", "-q", "-o", "one", origin.path().string(), "clone"});
        const TempRepo clone = TempRepo::at(dir.path() / "clone");
        clone.git({"remote", "add", "two", origin.path().string()});
        clone.git({"fetch", "-q", "two"});
        clone.git({"branch", "-q", "-u", "two/main", "main"});
        clone.branch("local_twin");
        clone.commit_empty("ahead of every upstream");

        auto graph = accel::make_shared_graph();
        auto first = list_branches(clone.path().string(), {}, graph);
        ASSERT_TRUE(first) << first.error();
        ASSERT_EQ(shared_contracts::to_json(*first), shared_contracts::to_json(git_branches(clone)));
        git_logic::refs::BranchReuseMap held;
        for (auto b : *first) {
            b.ahead = *b.ahead + 100;  // marks an entry taken over as it was
            held.emplace(b.id, b);
        }
        const std::string tips_before = clone.git({"for-each-ref", "--format=%(objectname)", "refs/heads", "refs/remotes"});
        for (const auto& args : c.outside) clone.git(args);
        ASSERT_EQ(clone.git({"for-each-ref", "--format=%(upstream)", "refs/heads/main"}), c.upstream);

        auto again = list_branches(clone.path().string(), held, graph);
        ASSERT_TRUE(again) << again.error();
        const auto expected = git_branches(clone);
        ASSERT_EQ(again->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const BranchInfo& got = (*again)[i];
            EXPECT_EQ(got.id, expected[i].id);
            EXPECT_EQ(got.upstreamId, expected[i].upstreamId) << got.id;
            EXPECT_EQ(got.upstreamOid, expected[i].upstreamOid) << got.id;
            if (got.id == "refs/heads/main")
                EXPECT_EQ(shared_contracts::to_json(got), shared_contracts::to_json(expected[i])) << "counted afresh";
        }
        // Every tip stayed: the case is the one the held entries were wrong in.
        EXPECT_EQ(clone.git({"for-each-ref", "--format=%(objectname)", "refs/heads", "refs/remotes"}), tips_before);
    }
}

// Ahead/behind through a commit libgit2 refuses to parse is counted as git counts it (the walk
// reads its parents leniently); a count that cannot be made at all is unknown (null), never 0/0.
TEST(BranchList, CountsThroughMalformedCommitsAndUnknownWhenUncountable) {
    struct Case {
        const char* name;
        std::string author;      // the top commit's author line, after "author "
        bool missing_parent;     // the top commit names a parent that is not there
        bool counted;            // git counts it; else the count is unknown
    };
    const std::vector<Case> cases = {
        {"author without '>'", "A <a@x.example 1700000100 +0000", false, true},
        {"author without e-mail", "a 1700000100 +0000", false, true},
        {"a missing parent", "A <a@x.example> 1700000100 +0000", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo.commit_file("a.txt", "1\n", "base");
        repo.branch("base");
        repo.git({"branch", "-q", "--set-upstream-to=base", "main"});
        repo.commit_empty("normal");
        const std::string parent = c.missing_parent ? std::string(40, '7') : repo.head();
        const std::string raw = "tree " + repo.rev_parse("HEAD^{tree}") + "\nparent " + parent + "\nauthor " + c.author +
                                "\ncommitter C <c@x.example> 1700000100 +0000\n\nodd one\n";
        const auto written = repo.git_result({"hash-object", "-t", "commit", "-w", "--stdin", "--literally"}, raw);
        ASSERT_EQ(written.exit_code, 0) << written.err;
        repo.git({"update-ref", "refs/heads/main", written.out.substr(0, 40)});

        auto listed = list_branches(repo.path().string(), {}, accel::make_shared_graph());
        ASSERT_TRUE(listed) << listed.error();
        const auto main = std::find_if(listed->begin(), listed->end(), [](const BranchInfo& b) { return b.id == "refs/heads/main"; });
        ASSERT_NE(main, listed->end());
        if (c.counted) {
            EXPECT_EQ(shared_contracts::to_json(*listed), shared_contracts::to_json(git_branches(repo)));
            EXPECT_EQ(main->ahead, 2u);
            EXPECT_EQ(main->behind, 0u);
        } else {
            EXPECT_EQ(main->ahead, std::nullopt);
            EXPECT_EQ(main->behind, std::nullopt);
            EXPECT_NE(shared_contracts::to_json(*main).find(R"("ahead":null,"behind":null)"), std::string::npos)
                << shared_contracts::to_json(*main);
        }
    }
}
