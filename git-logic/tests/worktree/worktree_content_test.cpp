// Ids of working-tree files computed as git hash-object computes them, and paths reached
// without following symbolic links.
#include "git_logic/worktree/worktree_content.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../read_ops_test_util.hpp"
#include "git_logic/worktree/path_obstacles.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"

namespace wt = git_logic::worktree;
namespace fs = std::filesystem;
using test_support::TempRepo;

namespace {

std::string crlf_lines(std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += "a line of text\r\n";
    return s;
}

}  // namespace

// The id of each file under the path's filters equals the id `git add` gives it, and computing
// it adds nothing to the object database.
TEST(WorktreeContent, BlobIdsEqualGitHashObject) {
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::string>> autocrlf{{"core.autocrlf", "true"}};
    const std::vector<std::pair<std::string, std::string>> trim{{"filter.trim.clean", "sed -e 's/[[:space:]]*$//'"},
                                                                {"filter.trim.smudge", "cat"}};
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> config;
        std::string attributes;
        std::string content;
        // Content the index holds for the path first, when not empty (committed without conversion).
        std::string in_index = {};
    };
    const std::vector<Case> cases{
        {"plain", {}, "", "plain text\n"},
        {"empty", {}, "", ""},
        {"binary", {}, "", std::string("\0\1\2\3\r\n", 6)},
        {"CRLF with core.autocrlf", autocrlf, "", "one\r\ntwo\r\n"},
        {"CRLF with text=auto eol=lf", {}, "* text=auto eol=lf\n", "one\r\ntwo\r\n"},
        {"ident", {}, "* ident\n", "$Id: something $\nbody\n"},
        // Larger than the output kept in memory: measured first, hashed in a second pass.
        {"large converted file", autocrlf, "", crlf_lines((9u << 20) + 7)},
        // What the line-ending filter decides from the whole file, and a CRLF split between
        // two reads of the file.
        {"CRLF across a read boundary", autocrlf, "", std::string(65535, 'a') + "\r\nb\r\n"},
        {"a lone CR leaves the file alone", autocrlf, "", "one\rtwo\r\n"},
        {"a CR at the very end", autocrlf, "", "one\r\ntwo\r"},
        {"an end-of-file character after the last line", autocrlf, "", "one\r\ntwo\r\n\x1a"},
        {"a CR before a final end-of-file character", autocrlf, "", "one\r\ntwo\r\x1a"},
        {"control characters make it binary", autocrlf, "", "one\r\n\x01\x02\x03\x04\r\n"},
        {"NUL makes it binary", autocrlf, "", "one\r\n\0\r\n"s},
        {"binary content converted where text is set", {}, "* text eol=lf\n", "one\r\n\0\r\n"s},
        {"-text leaves CRLF", autocrlf, "* -text\n", "one\r\ntwo\r\n"},
        {"a CR in the index's version leaves the file alone", autocrlf, "", "one\r\ntwo\r\n", "one\r\nold\r\n"},
        {"core.safecrlf refuses nothing that is not stored", {{"core.safecrlf", "true"}}, "* text eol=lf\n",
         "one\r\ntwo\r\n"},
        // Configured clean commands, run as git runs them.
        {"a clean filter", trim, "*.txt filter=trim\n", "x   \ny  \t\n"},
        {"a clean filter before the line endings", trim, "*.txt filter=trim text eol=lf\n", "x  \r\ny\r\n"},
        {"a clean filter given the path", {{"filter.named.clean", "cat && echo %f '%%'"}}, "*.txt filter=named\n", "body\n"},
        {"a clean filter that reads nothing", {{"filter.head.clean", "echo replaced"}}, "*.txt filter=head\n",
         std::string(1 << 20, 'z')},
        {"a failing clean filter that is not required keeps the content", {{"filter.broken.clean", "cat; exit 3"}},
         "*.txt filter=broken\n", "kept as it is\n"},
        {"a driver without a clean command is ignored", {{"filter.smudgeonly.smudge", "cat"}}, "*.txt filter=smudgeonly\n",
         "as is  \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        if (!c.in_index.empty()) repo.commit_file("dir/file.txt", c.in_index, "index");
        for (const auto& [key, value] : c.config) repo.git({"config", key, value});
        if (!c.attributes.empty()) repo.write_file(".gitattributes", c.attributes);
        repo.write_file("dir/file.txt", c.content);
        auto handle = read_ops_test::open_libgit2(repo);
        auto root = wt::open_worktree_root(handle.get());
        ASSERT_TRUE(root.has_value());
        const wt::UniqueFd fd = wt::open_regular_file_beneath(root->get(), "dir/file.txt");
        ASSERT_TRUE(fd);
        const auto objects_before = repo.git({"count-objects", "-v"});
        git_logic::filters::CheckinAttributes attributes(handle.get());
        auto id = wt::worktree_file_blob_id(attributes, fd.get(), "dir/file.txt");
        ASSERT_TRUE(id.has_value()) << id.error().display();
        EXPECT_EQ(repo.git({"count-objects", "-v"}), objects_before);
        // What `git add` stores (it reads the index, as git status does when it compares; `git
        // hash-object` does not), core.safecrlf aside, which only refuses to store.
        repo.git({"-c", "core.safecrlf=false", "add", "--", "dir/file.txt"});
        EXPECT_EQ(id->to_hex(), repo.git({"ls-files", "-s", "dir/file.txt"}).substr(7, 40));
    }
}

// A clean filter whose output is beyond what is held in memory (12 MiB) runs once for the id:
// the output is kept in the Git directory until it is hashed, never made a second time.
TEST(WorktreeBlobId, ALargeCleanOutputIsHashedFromOneRunOfTheFilter) {
    TempRepo repo;
    const fs::path log = repo.path().parent_path() / "clean-runs";
    repo.git({"config", "filter.big.clean", "echo run >> '" + log.string() + "'; cat"});
    repo.write_file(".gitattributes", "*.big filter=big\n");
    repo.write_file("f.big", crlf_lines(std::size_t{12} << 20));
    auto handle = read_ops_test::open_libgit2(repo);
    auto root = wt::open_worktree_root(handle.get());
    ASSERT_TRUE(root.has_value());
    const wt::UniqueFd fd = wt::open_regular_file_beneath(root->get(), "f.big");
    ASSERT_TRUE(fd);
    git_logic::filters::CheckinAttributes attributes(handle.get());
    auto id = wt::worktree_file_blob_id(attributes, fd.get(), "f.big");
    ASSERT_TRUE(id.has_value()) << id.error().display();
    std::ifstream runs(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(runs), {}), "run\n");
    EXPECT_EQ(id->to_hex(), repo.git({"hash-object", "f.big"}));
}

// Leading folders are entered only when they are real folders: a link in their place stops the
// walk, and a write through it replaces the link, never its target.
TEST(WorktreePath, LeadingLinksAreNeverFollowed) {
    const test_support::TempDir outside("stravel-outside");
    std::ofstream(outside.path() / "f.txt") << "outside\n";
    TempRepo repo;
    repo.write_file("real/f.txt", "inside\n");
    fs::create_directory_symlink(outside.path(), repo.path() / "link");
    repo.write_file("file.txt", "not a folder\n");
    const wt::UniqueFd root = wt::open_folder(repo.path().string());
    ASSERT_TRUE(root);

    const struct {
        const char* path;
        wt::PathBlock block;
        const char* at;
    } cases[] = {
        {"real/f.txt", wt::PathBlock::None, ""},
        {"f.txt", wt::PathBlock::None, ""},
        {"link/f.txt", wt::PathBlock::Link, "link"},
        {"link/deeper/f.txt", wt::PathBlock::Link, "link"},
        {"file.txt/f.txt", wt::PathBlock::File, "file.txt"},
        {"real/missing/f.txt", wt::PathBlock::Missing, "real/missing"},
    };
    for (const auto& c : cases) {
        const wt::PathObstacle obstacle = wt::what_stands_in_the_way(root.get(), c.path);
        EXPECT_EQ(obstacle.block, c.block) << c.path;
        EXPECT_EQ(obstacle.at, c.at) << c.path;
    }
    EXPECT_TRUE(wt::lstat_beneath(root.get(), "real/f.txt").has_value());
    EXPECT_FALSE(wt::lstat_beneath(root.get(), "link/f.txt").has_value());
    EXPECT_FALSE(wt::stat_beneath(root.get(), "link/f.txt").has_value());
    EXPECT_FALSE(wt::open_regular_file_beneath(root.get(), "link/f.txt"));
    const auto repository = read_ops_test::open_libgit2(repo);
    auto writer = wt::WorktreeWriter::open(repository.get());
    ASSERT_TRUE(writer.has_value());
    EXPECT_TRUE(writer->remove_all("link/f.txt").has_value());
    EXPECT_TRUE(fs::exists(outside.path() / "f.txt"));

    EXPECT_TRUE(writer->make_folders("link/f.txt").has_value());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(repo.path() / "link")));
    EXPECT_TRUE(fs::exists(outside.path() / "f.txt"));

    // A folder holding a link is removed with the link itself, never what it points to.
    fs::create_directory_symlink(outside.path(), repo.path() / "real" / "inner");
    EXPECT_TRUE(writer->remove_all("real").has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo.path() / "real")));
    EXPECT_TRUE(fs::exists(outside.path() / "f.txt"));

}

// The last defence of every removal: the working-tree root and anything in a Git directory are
// never removed, whatever path reaches the primitive; a nested repository stays whole, with
// the folders that hold it, while everything else around it goes.
// A leading folder holding a repository stops the walk, as git stops there, unless the index
// tracks files below it: `git status` lists the one as a single entry and enters the other.
TEST(WorktreePath, ANestedRepositoryStopsTheWalkUnlessTheIndexTracksBelowIt) {
    TempRepo repo;
    repo.commit_file("tracked/f.txt", "tracked\n", "tracked");
    repo.write_file("inner/f.txt", "inner\n");
    for (const char* folder : {"inner", "tracked"}) {
        const TempRepo nested = TempRepo::at(repo.path() / folder);
        nested.git({"init", "-q"});
        nested.commit_all("nested");
    }
    const std::string status = repo.git({"status", "--porcelain", "--untracked-files=all"});
    ASSERT_EQ(status, "?? inner/");
    const auto repository = read_ops_test::open_libgit2(repo);
    git_index* raw = nullptr;
    ASSERT_EQ(git_repository_index(&raw, repository.get()), 0);
    const git_logic::repository::IndexHandle index(raw);
    const wt::IndexSource source = [&] { return index.get(); };
    const wt::UniqueFd root = wt::open_folder(repo.path().string());
    ASSERT_TRUE(root);

    const auto inner = wt::what_stands_in_the_way(root.get(), "inner/f.txt", source);
    EXPECT_EQ(inner.block, wt::PathBlock::NestedRepository);
    EXPECT_EQ(inner.at, "inner");
    EXPECT_EQ(wt::what_stands_in_the_way(root.get(), "tracked/f.txt", source).block, wt::PathBlock::None);
    // Without an index the walk does not ask.
    EXPECT_EQ(wt::what_stands_in_the_way(root.get(), "inner/f.txt").block, wt::PathBlock::None);
}

TEST(WorktreePath, RemovalsNeverTakeTheRootAGitDirectoryOrANestedRepository) {
    TempRepo repo;
    repo.commit_file("a.txt", "a\n", "base");
    repo.write_file("sub/x.txt", "x\n");
    repo.write_file("sub/.git/config", "not a repository of its own\n");
    repo.write_file("vendor/other.txt", "o\n");
    repo.write_file("vendor/lib/keep.txt", "k\n");
    repo.git({"init", "-q", (repo.path() / "vendor/lib").string()});
    const auto repository = read_ops_test::open_libgit2(repo);
    auto writer = wt::WorktreeWriter::open(repository.get());
    ASSERT_TRUE(writer.has_value());
    const auto index = fs::last_write_time(repo.git_dir() / "index");
    const std::string entries = repo.git({"ls-files", "-s"});
    for (const std::string path : {"", ".", "./", "sub/.", "sub/./x.txt", "..", "sub/..", ".git", ".git/index",
                                   ".GIT/config", "sub/.git", "sub/.git/config"}) {
        SCOPED_TRACE(path);
        // Stops at the first path a removal would take: ".." would reach outside the repository.
        ASSERT_FALSE(writer->remove_all(path).has_value());
    }
    EXPECT_EQ(fs::last_write_time(repo.git_dir() / "index"), index);
    EXPECT_EQ(repo.git({"ls-files", "-s"}), entries);
    EXPECT_TRUE(fs::exists(repo.git_dir() / "HEAD"));
    EXPECT_TRUE(fs::exists(repo.path() / "a.txt"));
    EXPECT_TRUE(fs::exists(repo.path() / "sub/x.txt"));
    EXPECT_TRUE(fs::exists(repo.path() / "sub/.git/config"));

    EXPECT_TRUE(writer->remove_all("vendor").has_value());
    EXPECT_FALSE(fs::exists(repo.path() / "vendor/other.txt"));
    EXPECT_TRUE(fs::exists(repo.path() / "vendor/lib/keep.txt"));
    EXPECT_TRUE(fs::exists(repo.path() / "vendor/lib/.git/HEAD"));
    EXPECT_TRUE(writer->remove_all("vendor/lib").has_value());
    EXPECT_TRUE(fs::exists(repo.path() / "vendor/lib/.git/HEAD"));
}
