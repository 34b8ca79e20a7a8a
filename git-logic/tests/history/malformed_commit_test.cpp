// One commit that libgit2 cannot parse (written by hand or by old tools) never takes the history
// page away: each shape sits between a good base and a good tip; the page shows every commit git
// log shows, with the fields git shows for it, and a commit that cannot be read at all is one row
// that says so.
#include <gtest/gtest.h>

#include <sstream>

#include "../read_ops_test_util.hpp"
#include "git_logic/history/history_page.hpp"
#include "git_logic/history/load_commits.hpp"

using namespace git_logic::history;
using namespace read_ops_test;
using shared_contracts::ObjectId;
using test_support::TempRepo;

namespace {

std::string written(const TempRepo& repo, const std::string& raw) {
    std::string id = repo.git_result({"hash-object", "-t", "commit", "--literally", "-w", "--stdin"}, raw).out;
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

TEST(MalformedCommits, HistoryPageShowsThemAsGitLogDoes) {
    struct Shape {
        const char* name;
        std::string header;  // after the tree line and "parent <base>"; {base} is the base commit
        bool git_shows = true;  // git log walks through it
    };
    const std::vector<Shape> shapes = {
        {"no author", "committer C <c@x.example> 1700000100 +0000\n"},
        {"a newline in the author",
         "author A\nB <a@x.example> 1700000100 +0000\ncommitter C <c@x.example> 1700000100 +0000\n"},
        {"a bad date", "author A <a@x.example> notadate +0000\ncommitter C <c@x.example> 1700000100 +0000\n"},
        {"no e-mail", "author A 1700000100 +0000\ncommitter C <c@x.example> 1700000100 +0000\n"},
        {"a null parent",
         "parent 0000000000000000000000000000000000000000\nauthor A <a@x.example> 1700000100 +0000\n"
         "committer C <c@x.example> 1700000100 +0000\n",
         false},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        TempRepo repo;
        const std::string base = repo.commit_file("a.txt", "1\n", "base");
        const std::string tree = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
        const std::string odd =
            written(repo, "tree " + tree + "\nparent " + base + "\n" + shape.header + "\nodd one\n\nits body\n");
        const std::string tip = written(repo, "tree " + tree + "\nparent " + odd +
                                                  "\nauthor T <t@x.example> 1700000200 +0000\n"
                                                  "committer T <t@x.example> 1700000200 +0000\n\ntip\n");
        auto handle = open_libgit2(repo);
        CommitCache cache;
        const auto page = get_commit_history_page(handle.get(), cache, oid(tip), 50, std::nullopt);
        ASSERT_TRUE(page) << page.error().display();
        std::vector<std::string> ids;
        for (const auto& id : page->commit_ids) ids.push_back(id.to_hex());
        EXPECT_EQ(ids, (std::vector<std::string>{tip, odd, base}));
        ASSERT_EQ(page->hydrated_commits.size(), 3u);
        const auto& row = page->hydrated_commits[1];
        EXPECT_EQ(row.title, "odd one");
        EXPECT_EQ(row.parent_oids, std::vector<ObjectId>{oid(base)});
        ASSERT_TRUE(row.body);
        EXPECT_NE(row.body->find("its body"), std::string::npos);
        if (shape.git_shows) {
            // libgit2 reads the null parent; the other shapes are read leniently.
            EXPECT_NE(row.body->find("parent " + base), std::string::npos) << "the raw header is in the details";
            const auto log = repo.git_result({"log", "--format=%H %an|%ae|%cn|%ce", tip});
            ASSERT_EQ(log.exit_code, 0) << log.err;
            std::istringstream lines(log.out);
            std::string line;
            std::getline(lines, line);
            std::getline(lines, line);
            EXPECT_EQ(line, odd + " " + row.author.name + "|" + row.author.email + "|" + row.committer.name + "|" +
                                row.committer.email);
        }
        // The commit's own details read it the same way.
        const std::vector<ObjectId> one = {oid(odd)};
        const auto details = load_commits(handle.get(), cache, one);
        ASSERT_TRUE(details) << details.error().display();
        ASSERT_EQ(details->size(), 1u);
        EXPECT_EQ(*details->front(), row);
    }
}

TEST(MalformedCommits, ACommitThatCannotBeReadIsOneRowSayingSo) {
    TempRepo repo;
    const std::string base = repo.commit_file("a.txt", "1\n", "base");
    const std::string tree = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
    const std::string broken = written(repo, "not a commit header at all\n");
    const std::string tip = written(repo, "tree " + tree + "\nparent " + broken +
                                              "\nauthor T <t@x.example> 1700000200 +0000\n"
                                              "committer T <t@x.example> 1700000200 +0000\n\ntip\n");
    auto handle = open_libgit2(repo);
    CommitCache cache;
    for (const std::string& start : {tip, broken}) {
        const auto page = get_commit_history_page(handle.get(), cache, oid(start), 50, std::nullopt);
        ASSERT_TRUE(page) << page.error().display();
        ASSERT_FALSE(page->commit_ids.empty());
        EXPECT_EQ(page->commit_ids.back(), oid(broken));
        EXPECT_EQ(page->hydrated_commits.back().title.rfind("(This commit cannot be read: ", 0), 0u)
            << page->hydrated_commits.back().title;
        EXPECT_FALSE(page->next_page_token);
    }
}
