#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "../objects/pack_builder.hpp"
#include "../read_ops_test_util.hpp"
#include "git_logic/history/history_page.hpp"
#include "git_logic/history/history_walk.hpp"

using namespace git_logic::history;
using namespace git_logic::repository;
using namespace read_ops_test;
using shared_contracts::ObjectId;
using test_support::TempRepo;

namespace {

// One commit of a history written with fast-import: hand-chosen committer time and parents.
struct Planned {
    long long when;
    std::vector<int> parents;  // marks, first parent first
};

// Writes commits 1..n (mark = index + 1) on refs/heads/main, the last one its tip.
void import_history(const TempRepo& repo, const std::vector<Planned>& commits) {
    std::string s;
    for (std::size_t i = 0; i < commits.size(); ++i) {
        const std::string msg = "c" + std::to_string(i + 1);
        s += "commit refs/heads/main\nmark :" + std::to_string(i + 1) + "\n";
        s += "committer T <t@example.com> " + std::to_string(commits[i].when) + " +0000\n";
        s += "data " + std::to_string(msg.size()) + "\n" + msg + "\n";
        if (commits[i].parents.empty() && i > 0) s += "reset refs/heads/main\n";
        for (std::size_t p = 0; p < commits[i].parents.size(); ++p)
            s += (p == 0 ? "from :" : "merge :") + std::to_string(commits[i].parents[p]) + "\n";
    }
    repo.git_result({"fast-import", "--quiet", "--force"}, s);
}

// What a walk yields, step by step: an id, or "error" where a step failed (at most `limit`).
std::vector<std::string> libgit2_steps(git_repository* repository, const ObjectId& start, int limit = 10'000) {
    git_revwalk* raw = nullptr;
    EXPECT_EQ(git_revwalk_new(&raw, repository), 0);
    RevwalkHandle walk(raw);
    const git_oid tip = start.to_git_oid();
    EXPECT_EQ(git_revwalk_push(walk.get(), &tip), 0);
    std::vector<std::string> steps;
    for (git_oid id; limit-- > 0;) {
        const int rc = git_revwalk_next(&id, walk.get());
        if (rc == GIT_ITEROVER) break;
        steps.push_back(rc == 0 ? ObjectId::from_git_oid(id).to_hex() : "error");
    }
    git_error_clear();
    return steps;
}

std::vector<std::string> our_steps(git_repository* repository, const ObjectId& start, int limit = 10'000) {
    auto walk = HistoryWalk::start(repository, start);
    EXPECT_TRUE(walk.has_value());
    std::vector<std::string> steps;
    while (walk && limit-- > 0) {
        const auto step = walk->next();
        if (step.kind == HistoryWalk::StepKind::End) break;
        // What was read is the commit handed out: libgit2's, or the record the walk made.
        if (step.kind == HistoryWalk::StepKind::Commit) {
            EXPECT_TRUE(step.commit || step.lenient);
            if (step.commit || step.lenient)
                EXPECT_EQ(step.commit ? ObjectId::from_git_oid(*git_commit_id(step.commit.get())) : step.lenient->id, step.id);
        }
        steps.push_back(step.kind == HistoryWalk::StepKind::Commit ? step.id.to_hex() : "error");
    }
    return steps;
}

std::vector<std::string> rev_list(const TempRepo& repo, const std::string& start) {
    std::vector<std::string> ids;
    std::istringstream lines(repo.git({"rev-list", start}));
    for (std::string line; std::getline(lines, line);) ids.push_back(line);
    return ids;
}

// Pages of `size` joined, with and without live walks.
std::vector<std::string> joined_pages(git_repository* repository, const ObjectId& tip, std::uint64_t size,
                                      HistoryWalkCache* walks) {
    CommitCache cache;
    std::vector<std::string> ids;
    std::optional<ObjectId> token;
    for (int guard = 0; guard < 10'000; ++guard) {
        auto page = get_commit_history_page(repository, cache, walks, tip, size, token);
        EXPECT_TRUE(page.has_value());
        if (!page) break;
        for (std::size_t i = 0; i < page->commit_ids.size(); ++i) {
            ids.push_back(page->commit_ids[i].to_hex());
            EXPECT_EQ(page->hydrated_commits[i].id, page->commit_ids[i]);
        }
        if (!page->next_page_token) break;
        token = page->next_page_token;
    }
    return ids;
}

// Histories where the order is more than a chain: equal committer times, children dated before
// their parents, octopus merges, a second root. git, libgit2 and the pages must agree exactly.
TEST(HistoryWalk, OrderMatchesGitAndLibgit2OnTiesSkewAndMerges) {
    std::vector<std::vector<Planned>> histories;
    histories.push_back({
        {1000, {}},
        {2000, {1}},
        {2000, {1}},        // ties with 2
        {1500, {2, 3}},     // dated before both parents
        {2000, {4}},
        {2000, {3}},
        {3000, {5, 6, 2}},  // octopus
        {2000, {}},         // a second root
        {2000, {7, 8}},
    });
    // Random graphs: few distinct times (many ties, much skew), merges of up to four parents.
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        std::vector<Planned> commits;
        for (int i = 1; i <= 150; ++i) {
            Planned c{1000 + 100 * static_cast<long long>(random() % 8), {}};
            if (i > 1) {
                const int count = 1 + static_cast<int>(random() % 7 == 0 ? random() % 4 : 0);
                for (int p = 0; p < count; ++p) {
                    const int back = 1 + static_cast<int>(random() % std::min(i - 1, 12));
                    const int parent = i - back;
                    if (std::find(c.parents.begin(), c.parents.end(), parent) == c.parents.end())
                        c.parents.push_back(parent);
                }
            }
            commits.push_back(c);
        }
        histories.push_back(commits);
    }
    for (std::size_t h = 0; h < histories.size(); ++h) {
        SCOPED_TRACE("history " + std::to_string(h));
        TempRepo repo;
        import_history(repo, histories[h]);
        auto handle = open_libgit2(repo);
        const auto tip = oid(repo.rev_parse("main"));
        const auto git = rev_list(repo, "main");
        EXPECT_EQ(libgit2_steps(handle.get(), tip), git);
        EXPECT_EQ(our_steps(handle.get(), tip), git);
        HistoryWalkCache walks;
        for (std::uint64_t size : {1, 4, 50}) {
            EXPECT_EQ(joined_pages(handle.get(), tip, size, nullptr), git) << "page size " << size;
            EXPECT_EQ(joined_pages(handle.get(), tip, size, &walks), git) << "live, page size " << size;
        }
    }
}

// A parent that cannot be read (its object is gone): the walk fails at the same step libgit2's
// does, and goes on afterwards as libgit2's does.
TEST(HistoryWalk, UnreadableParentFailsWhereLibgit2Fails) {
    TempRepo repo;
    repo.commit_file("a.txt", "1\n", "c1");
    repo.commit_file("a.txt", "2\n", "c2");
    const std::string lost = repo.commit_file("a.txt", "3\n", "c3");
    repo.commit_file("a.txt", "4\n", "c4");
    repo.branch("side", "HEAD~3");
    repo.checkout("side");
    repo.commit_file("b.txt", "1\n", "s1");
    repo.checkout("main");
    repo.merge("side", "merge side");
    std::filesystem::remove(repo.path() / ".git" / "objects" / lost.substr(0, 2) / lost.substr(2));
    auto handle = open_libgit2(repo);
    const auto tip = oid(repo.rev_parse("main"));
    const auto expected = libgit2_steps(handle.get(), tip, 20);
    ASSERT_NE(std::find(expected.begin(), expected.end(), "error"), expected.end());
    EXPECT_EQ(our_steps(handle.get(), tip, 20), expected);
}

// A shallow clone's history ends with the commits where it was cut, as git shows it (their
// parents were never fetched, so reading them fails).
TEST(HistoryWalk, ShallowCloneEndsWithItsBoundaryCommits) {
    TempRepo origin;
    for (int i = 1; i <= 4; ++i) origin.commit_file("a.txt", std::to_string(i) + "\n", "c" + std::to_string(i));
    origin.branch("side", "HEAD~2");
    origin.checkout("side");
    origin.commit_file("b.txt", "1\n", "s1");
    origin.checkout("main");
    origin.merge("side", "merge side");
    origin.commit_file("a.txt", "5\n", "c5");
    const test_support::TempDir dir("stravel-shallow");
    const auto target = dir.path() / "clone";
    origin.git({"clone", "-q", "--depth", "3", "file://" + origin.path().string(), target.string()});
    const TempRepo shallow = TempRepo::at(target);
    auto handle = open_libgit2(shallow);
    const auto tip = oid(shallow.rev_parse("HEAD"));
    const auto git = rev_list(shallow, "HEAD");
    ASSERT_GE(git.size(), 3u);
    EXPECT_EQ(our_steps(handle.get(), tip), git);
    HistoryWalkCache walks;
    EXPECT_EQ(joined_pages(handle.get(), tip, 2, nullptr), git);
    EXPECT_EQ(joined_pages(handle.get(), tip, 2, &walks), git);
}

TEST(HistoryWalk, StartIsPeeledFromATagAndMustBeACommit) {
    TempRepo repo;
    repo.commit_file("a.txt", "1\n", "c1");
    const std::string second = repo.commit_file("a.txt", "2\n", "c2");
    repo.git({"tag", "-a", "-m", "annotated", "v1"});
    auto handle = open_libgit2(repo);
    const auto tag = oid(repo.rev_parse("refs/tags/v1"));
    ASSERT_NE(tag, oid(second));
    EXPECT_EQ(our_steps(handle.get(), tag), rev_list(repo, "v1"));

    const auto tree = oid(repo.rev_parse("HEAD^{tree}"));
    auto walk = HistoryWalk::start(handle.get(), tree);
    ASSERT_FALSE(walk.has_value());
    EXPECT_NE(walk.error().display().find("object is not a committish"), std::string::npos) << walk.error().display();
}

// The walk remembers the commits it reached by their place in the packs it found them in. A
// history spread over several packs, with commits stored twice (in two packs, in a pack and
// loose) and merges that reach a commit from both sides, and a pack holding every commit again
// that appears halfway through the walk (a repack that keeps the old packs) and that the object
// store lists before the walk goes on: no commit is handed out twice or left out.
TEST(HistoryWalk, CommitsInSeveralPacksAndLooseAreReachedOnce) {
    TempRepo repo;
    std::mt19937 random(7);
    std::vector<Planned> commits;
    for (int i = 1; i <= 120; ++i) {
        Planned c{1000 + 10 * i - 40 * static_cast<long long>(random() % 3), {}};
        if (i > 1) c.parents.push_back(i - 1);
        if (i > 10 && random() % 5 == 0) c.parents.push_back(i - 2 - static_cast<int>(random() % 8));
        commits.push_back(c);
    }
    import_history(repo, commits);  // one pack
    for (int i = 0; i < 6; ++i) repo.commit_file("a.txt", std::to_string(i) + "\n", "packed later " + std::to_string(i));
    repo.git({"repack", "-q"});  // a second pack of the loose ones
    // Some commits of both packs again in a third, and some of them loose too.
    const auto again = repo.git_result({"pack-objects", "-q", (repo.path() / ".git/objects/pack/pack").string()},
                                       repo.git({"rev-list", "HEAD~20..HEAD~2"}));
    ASSERT_EQ(again.exit_code, 0);
    for (const std::string& id : rev_list(repo, "HEAD~8..HEAD~4")) {
        // git writes no loose copy of an object it holds: the file is written here.
        const std::string body = repo.git_result({"cat-file", "commit", id}).out;
        const std::string object = "commit " + std::to_string(body.size()) + std::string(1, '\0') + body;
        pack_builder::write_file(repo.path() / ".git/objects" / id.substr(0, 2) / id.substr(2),
                                 pack_builder::zlib_compressed(object));
    }
    for (int i = 0; i < 4; ++i) repo.commit_file("a.txt", "loose " + std::to_string(i) + "\n", "loose " + std::to_string(i));
    auto handle = open_libgit2(repo);
    const auto tip = oid(repo.rev_parse("main"));
    const auto git = rev_list(repo, "main");
    EXPECT_EQ(our_steps(handle.get(), tip), git);

    auto walk = HistoryWalk::start(handle.get(), tip);
    ASSERT_TRUE(walk.has_value());
    std::vector<std::string> steps;
    for (int i = 0; i < 40; ++i) steps.push_back(walk->next().id.to_hex());
    repo.git({"repack", "-a", "-q"});  // every object again, in a new pack; the old ones stay
    // A lookup that misses makes the store list the pack folder again.
    git_odb* odb = nullptr;
    ASSERT_EQ(git_repository_odb(&odb, handle.get()), 0);
    const git_oid missing = oid(std::string(40, 'e')).to_git_oid();
    EXPECT_EQ(git_odb_exists(odb, &missing), 0);
    git_odb_free(odb);
    for (auto step = walk->next(); step.kind == HistoryWalk::StepKind::Commit; step = walk->next())
        steps.push_back(step.id.to_hex());
    EXPECT_EQ(steps, git);
}

}  // namespace
