// Entries of landed files brought up to date in place end as git_index_add makes them, and the
// trees libgit2 writes from the index (its cached trees included) are the ones git writes for the
// same entries.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/worktree/landed_index_entries.hpp"

namespace {

using namespace write_ops_test;
using git_logic::repository::IndexHandle;

// One file of a case. The content goes to git through hash-object and to libgit2 as a blob, and
// its size becomes the entry's file_size.
struct Landed {
    std::string path;
    std::string content;  // the blob written for it
    std::uint32_t mode;
};

// The landed files go, in this order, through one LandedIndexEntries before its single finish.
struct Case {
    const char* name;
    std::vector<Landed> landed;
};

// One line per entry in index order, so comparing two results compares the order of entries as
// well as their fields. The flags go in whole, name length and stage bits included; ctime and dev
// are left out, so equal strings say nothing about those.
std::string entries_of(git_index* index) {
    std::string out;
    for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        char hex[GIT_OID_HEXSZ + 1] = {};
        git_oid_tostr(hex, sizeof hex, &e->id);
        out += std::string(e->path) + " " + hex + " " + std::to_string(e->mode) + " " + std::to_string(e->flags) +
               " " + std::to_string(e->flags_extended) + " " + std::to_string(e->mtime.seconds) + " " +
               std::to_string(e->file_size) + " " + std::to_string(e->ino) + "\n";
    }
    return out;
}

// libgit2 takes a folder's id from its cached tree where that is still valid. A cached tree left
// valid over a changed entry would therefore show here as an old id, which entries_of cannot
// reveal.
std::string tree_written(git_index* index, git_repository* repository) {
    git_oid id{};
    EXPECT_EQ(git_index_write_tree_to(&id, index, repository), 0);
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &id);
    return hex;
}

// The repository keeps one index object and hands out counted references to it. The returned
// handle owns its own reference, so changes made through it are changes to the repository's index.
IndexHandle index_of(git_repository* repository) {
    git_index* raw = nullptr;
    EXPECT_EQ(git_repository_index(&raw, repository), 0);
    return IndexHandle(raw);
}

// The repository opened twice: `ours` takes the landed entries, `added` the same entries through
// git_index_add.
struct BothWays {
    // Two repository handles are needed because one would give the same index object twice, and
    // each comparison would then be of an index with itself. Members are initialised in the order
    // they are declared, so both repositories are open before index_of uses them.
    explicit BothWays(const std::filesystem::path& path)
        : ours_repo(open_repo(path)), added_repo(open_repo(path)), ours(index_of(ours_repo.get())),
          added(index_of(added_repo.get())) {}
    // The tests unpack these members by position, so a new order here has to be followed in their
    // structured bindings. Indexes come after repositories and are thus released first.
    git_logic::repository::RepositoryHandle ours_repo;
    git_logic::repository::RepositoryHandle added_repo;
    IndexHandle ours;
    IndexHandle added;
};

}  // namespace

TEST(LandedIndexEntries, EndAsAddedAndTheTreesWrittenAreGits) {
    // The first case needs the cached trees of d/e, d and the root dropped: with d still valid,
    // the root would be written with the old d. With stat data only, the blobs and modes are those
    // of the base commit, so the tree id must stay the same. The new paths include n/m, a folder
    // for which no cached tree exists.
    const std::vector<Case> cases{
        {"a deep file's object", {{"d/e/c.txt", "changed\n", GIT_FILEMODE_BLOB}}},
        {"stat data only", {{"a.txt", "a\n", GIT_FILEMODE_BLOB}, {"d/b.txt", "b\n", GIT_FILEMODE_BLOB}}},
        {"a mode", {{"run.sh", "#!/bin/sh\n", GIT_FILEMODE_BLOB_EXECUTABLE}}},
        {"new paths beside changed ones",
         {{"d/b.txt", "b2\n", GIT_FILEMODE_BLOB}, {"d/new.txt", "n\n", GIT_FILEMODE_BLOB},
          {"n/m/new.txt", "m\n", GIT_FILEMODE_BLOB}, {"x/y.txt", "y2\n", GIT_FILEMODE_BLOB}}},
        {"a link for a file", {{"a.txt", "d/b.txt", GIT_FILEMODE_LINK}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempRepo repo;
        repo.write_file("a.txt", "a\n");
        repo.write_file("d/b.txt", "b\n");
        repo.write_file("d/e/c.txt", "c\n");
        repo.write_file("x/y.txt", "y\n");
        repo.write_file("run.sh", "#!/bin/sh\n");
        repo.commit_all("base");
        // git keeps its cached trees in the index: libgit2 reads them.
        ASSERT_NE(file_bytes(repo.git_dir() / "index").find("TREE"), std::string::npos);
        Twin twin(repo);
        for (const Landed& l : c.landed) {
            const std::string id = twin.repo().git_result({"hash-object", "-w", "--stdin"}, l.content).out;
            // Cacheinfo sets the entry without looking at a working tree file, and --add lets in
            // paths the index does not hold yet. The mode is printed in octal, so
            // GIT_FILEMODE_BLOB gives 100644; substr cuts off the line end after the id.
            twin.repo().git({"update-index", "--add", "--cacheinfo",
                             fmt::format("{:o},{},{}", l.mode, id.substr(0, GIT_OID_HEXSZ), l.path)});
        }
        const std::string git_tree = twin.repo().git({"write-tree"});

        // Opened only after the base commit, so both indexes start from the same file with the
        // same cached trees.
        BothWays both(repo.path());
        auto& [ours_repo, added_repo, ours, added] = both;
        {
            git_logic::worktree::LandedIndexEntries landed(ours.get());
            for (const Landed& l : c.landed) {
                git_oid id{};
                // The blob must exist before the entry is added, as libgit2 by default refuses an
                // entry whose object it cannot find. Writing it through one handle is enough,
                // since both open the same path.
                ASSERT_EQ(git_blob_create_from_buffer(&id, ours_repo.get(), l.content.data(), l.content.size()), 0);
                git_index_entry entry{};
                entry.path = l.path.c_str();
                entry.id = id;
                entry.mode = l.mode;
                // Fixed stat values, the same for both indexes: the landed content is not written
                // to the working tree, so there is no file to take them from.
                entry.mtime.seconds = 1700000000;
                entry.ctime.seconds = 1700000000;
                entry.file_size = static_cast<std::uint32_t>(l.content.size());
                entry.ino = 4242;
                ASSERT_TRUE(landed.add(entry).has_value());
                ASSERT_EQ(git_index_add(added.get(), &entry), 0);
            }
            ASSERT_TRUE(landed.finish().has_value());
        }
        EXPECT_EQ(entries_of(ours.get()), entries_of(added.get()));
        // Each index is held against git's tree rather than against the other, since two equal but
        // wrong trees would pass that comparison.
        EXPECT_EQ(tree_written(ours.get(), ours_repo.get()), git_tree);
        EXPECT_EQ(tree_written(added.get(), added_repo.get()), git_tree);
    }
}

// An index that ignores case holds the path under another case: the landed entry is added as
// libgit2 adds it.
TEST(LandedIndexEntries, APathHeldUnderAnotherCaseIsAddedAsLibgit2AddsIt) {
    test_support::TempRepo repo;
    // Set before the repository is opened, because libgit2 takes the index's case rule from the
    // configuration when it opens the index.
    repo.git({"config", "core.ignorecase", "true"});
    repo.write_file("A.txt", "a\n");
    repo.commit_all("base");
    BothWays both(repo.path());
    auto& [ours_repo, added_repo, ours, added] = both;
    git_oid id{};
    ASSERT_EQ(git_blob_create_from_buffer(&id, ours_repo.get(), "b\n", 2), 0);
    git_index_entry entry{};
    entry.path = "a.txt";
    entry.id = id;
    entry.mode = GIT_FILEMODE_BLOB;
    {
        git_logic::worktree::LandedIndexEntries landed(ours.get());
        ASSERT_TRUE(landed.add(entry).has_value());
        ASSERT_TRUE(landed.finish().has_value());
    }
    ASSERT_EQ(git_index_add(added.get(), &entry), 0);
    EXPECT_EQ(entries_of(ours.get()), entries_of(added.get()));
    // No tree of git's is used here: what git_index_add makes of a.txt beside the held A.txt is
    // the expected result.
    EXPECT_EQ(tree_written(ours.get(), ours_repo.get()), tree_written(added.get(), added_repo.get()));
}

// A new working tree's index read from its tree in one go: the entries git's read-tree makes,
// or - for a tree whose entries one add after the other would not all leave (a path twice, a
// file where a folder is) - nothing, the entries then going in one by one.
TEST(LandedIndexEntries, ATreeReadIntoAnEmptyIndexIsGitsReadTreeOrNothing) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;  // mode and name, each of the one blob
        // False is an answer, not an error: the call succeeds and the index must still be empty.
        // In the last case the file a and the folder's a/in cannot both stay in an index.
        bool read;
    };
    const std::vector<Case> cases{
        {"ordinary", {{"100644", "a"}, {"100755", "b"}, {"120000", "c"}}, true},
        {"a path twice", {{"100644", "a"}, {"100644", "a"}}, false},
        {"a file where a folder is", {{"100644", "a"}, {"40000", "a"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempRepo repo;
        const std::string blob = repo.git_result({"hash-object", "-w", "--stdin"}, "x\n").out.substr(0, GIT_OID_HEXSZ);
        const std::string inner = repo.git_result({"mktree"}, "100644 blob " + blob + "\tin\n").out.substr(0, GIT_OID_HEXSZ);
        // Written raw: git's own tools put no path twice in a tree.
        std::string raw;
        for (const auto& [mode, name] : c.entries) {
            git_oid id{};
            ASSERT_EQ(git_oid_fromstr(&id, (mode == "40000" ? inner : blob).c_str()), 0);
            // A tree object's entry is mode, space, name, a NUL and the id as 20 raw bytes, so
            // "100644 a" takes 29 bytes. The NUL is built by count because a "\0" literal would
            // append nothing.
            raw += mode + " " + name + std::string(1, '\0') + std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
        }
        // With --literally, hash-object stores the bytes without checking their format, which the
        // malformed trees need.
        const std::string tree =
            repo.git_result({"hash-object", "-t", "tree", "--literally", "-w", "--stdin"}, raw).out.substr(0, GIT_OID_HEXSZ);
        auto handle = open_repo(repo.path());
        git_index* raw_index = nullptr;
        ASSERT_EQ(git_repository_index(&raw_index, handle.get()), 0);
        IndexHandle index(raw_index);
        git_oid tree_id{};
        ASSERT_EQ(git_oid_fromstr(&tree_id, tree.c_str()), 0);
        git_tree* raw_tree = nullptr;
        ASSERT_EQ(git_tree_lookup(&raw_tree, handle.get(), &tree_id), 0);
        git_logic::repository::TreeHandle tree_handle(raw_tree);
        auto read = git_logic::worktree::read_tree_into_empty_index(index.get(), tree_handle.get());
        ASSERT_TRUE(read.has_value()) << read.error().display();
        EXPECT_EQ(*read, c.read);
        if (!c.read) {
            EXPECT_EQ(git_index_entrycount(index.get()), 0u);
            continue;
        }
        // This writes the index file only; the index in memory keeps what was read from the tree,
        // so the two remain independent results.
        repo.git({"read-tree", tree});
        std::string listed;
        for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
            const git_index_entry* e = git_index_get_byindex(index.get(), i);
            char hex[GIT_OID_HEXSZ + 1] = {};
            git_oid_tostr(hex, sizeof hex, &e->id);
            // Written in the form of `ls-files -s`, with the stage fixed at 0.
            listed += fmt::format("{:o} {} 0\t{}\n", e->mode, hex, e->path);
        }
        EXPECT_EQ(listed, repo.git({"ls-files", "-s"}) + "\n");
    }
}

// A mode git_index_add refuses is refused for a held path too, with libgit2's words.
TEST(LandedIndexEntries, AModeLibgit2RefusesIsRefused) {
    test_support::TempRepo repo;
    repo.write_file("a.txt", "a\n");
    repo.commit_all("base");
    auto handle = open_repo(repo.path());
    git_index* raw = nullptr;
    ASSERT_EQ(git_repository_index(&raw, handle.get()), 0);
    IndexHandle index(raw);
    const std::string before = entries_of(index.get());
    git_index_entry entry = *git_index_get_bypath(index.get(), "a.txt", 0);
    // A regular file's mode with group write set, which is none of the modes an index entry may
    // have. The copied entry keeps the held path, so the refusal concerns the mode alone.
    entry.mode = 0100664;
    git_logic::worktree::LandedIndexEntries landed(index.get());
    auto added = landed.add(entry);
    ASSERT_FALSE(added.has_value());
    EXPECT_NE(added.error().display().find("invalid entry mode"), std::string::npos) << added.error().display();
    // Checked without calling finish: the refused add by itself must leave the held entry
    // untouched.
    EXPECT_EQ(entries_of(index.get()), before);
}
