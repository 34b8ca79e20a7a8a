// The cached trees (TREE extension) a checkout writes into the index: byte for byte those git
// writes after its own checkout of the same commit on a twin, and none where the index does not
// make the commit's tree (git's then name other trees than the commit's).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "test_support/process.hpp"

namespace {

using namespace write_ops_test;
namespace sc = shared_contracts;
using test_support::TempRepo;

// Reads four bytes, most significant first: 00 00 01 02 gives 258. The cast to unsigned char keeps
// a byte of 0x80 or more from being sign-extended over the bits already read. The caller must make
// sure that four bytes are there.
std::uint32_t be32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The data of the index's TREE extension, empty when it has none (versions 2 and 3).
std::string cached_trees_in(const TempRepo& repo) {
    const std::string index = file_bytes(repo.git_dir() / "index");
    const std::uint32_t version = be32(index, 4);
    std::size_t at = 12;
    for (std::uint32_t i = 0, n = be32(index, 8); i < n; ++i) {
        // An entry has 40 bytes of file data and a 20-byte SHA-1 id, so its two flag bytes stand
        // at 60. Reading four bytes from 58 and keeping the low 16 bits gives them.
        const std::uint32_t flags = (be32(index, at + 58) & 0xffff);
        const std::size_t extended = version >= 3 && (flags & 0x4000) != 0 ? 2 : 0;
        // The low 12 bits of the flags hold the path length, which is exact only for paths shorter
        // than 4095 bytes.
        const std::size_t length = 62 + extended + (flags & 0xfff);
        // Entries are padded with one to eight NULs to a multiple of 8: "top" has length 65 and
        // takes 72 bytes, "a0" has length 64 and takes 72 too.
        at += (length + 8) / 8 * 8;
    }
    // Extensions run up to the 20-byte checksum that ends the file, each with a 4-byte signature
    // and a 4-byte size ahead of its data.
    while (at + 8 <= index.size() - 20) {
        const std::string signature = index.substr(at, 4);
        const std::uint32_t size = be32(index, at + 4);
        if (signature == "TREE") return index.substr(at + 8, size);
        at += 8 + size;
    }
    return {};
}

struct Case {
    const char* name;
    std::function<void(const TempRepo&)> second;  // the changes of the commit checked out
    bool cached = true;                            // the index makes the commit's tree
};

}  // namespace

TEST(CachedTrees, ACheckoutWritesTheCachedTreesGitWrites) {
    const std::vector<Case> cases{
        {"folders of every length, nested and beside files named like them",
         [](const TempRepo& r) {
             r.write_file("b/f", "changed\n");
             r.write_file("aa/x/deeper/g", "new\n");
             r.write_file("a-b", "new\n");
             r.write_file("a0", "new\n");
         }},
        {"an executable, a link, a file become a folder and a folder become a file",
         [](const TempRepo& r) {
             r.write_file("run.sh", "#!/bin/sh\n", true);
             r.write_symlink("link", "top");
             r.remove_file("c.d/i");
             r.write_file("c.d", "now a file\n");
             r.remove_file("top");
             r.write_file("top/inside", "now a folder\n");
         }},
        {"a folder emptied of all but one file",
         [](const TempRepo& r) {
             // aa keeps just x/g, while b, losing its only file, leaves the tree altogether.
             r.remove_file("aa/h");
             r.remove_file("b/f");
         }},
        {"an empty folder in the commit's tree",
         [](const TempRepo& r) {
             // An index lists files and not folders, so the tree made from it lacks this one and
             // its id differs from the commit's.
             const std::string empty = r.git({"hash-object", "-t", "tree", "-w", "/dev/null"});
             const std::string listing = r.git({"ls-tree", "HEAD"}) + "\n040000 tree " + empty + "\tempty\n";
             const std::string tree = r.git_result({"mktree"}, listing).out;
             const std::string commit =
                 r.git({"commit-tree", tree.substr(0, 40), "-p", "HEAD", "-m", "with an empty folder"});
             r.git({"update-ref", "refs/heads/second", commit});
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo.write_file("aa/x/g", "g\n");
        repo.write_file("aa/h", "h\n");
        repo.write_file("b/f", "f\n");
        repo.write_file("c.d/i", "i\n");
        repo.write_file("top", "t\n");
        repo.commit_all("first");
        const std::string first = repo.head();
        repo.git({"checkout", "-q", "-b", "second"});
        c.second(repo);
        // The empty-folder case has already made its commit and its status is clean; a further
        // commit would be built from the index and lose the folder.
        if (repo.git({"status", "--porcelain"}) != "") repo.commit_all("second");
        const std::string second = repo.rev_parse("second");
        repo.git({"checkout", "-q", "--detach", first});
        test_support::TempDir twins("stravel-twin");
        const auto twin_path = twins.path() / "twin";
        // Copied before either checkout, so both start from the same index, objects and file
        // times. The target does not exist yet, so cp creates it instead of copying into it.
        ASSERT_EQ(test_support::run_process({"cp", "-a", repo.path().string(), twin_path.string()}).exit_code, 0);
        const TempRepo twin = TempRepo::at(twin_path);

        auto handle = open_repo(repo.path());
        sc::concurrency::QueueSender<sc::ProcessorStatus> closed;
        auto r = git_logic::worktree::checkout_commit(
            handle.get(), oid(second), closed, sc::OperationMetadata{"Checkout", sc::OperationType::CherryPick, true});
        ASSERT_TRUE(r.has_value()) << r.error().display();
        twin.git({"checkout", "-q", "--detach", second});

        EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
        // Read before the write-tree calls below: git write-tree can itself store cached trees in
        // the index, which would hide what the checkout wrote.
        const std::string ours = cached_trees_in(repo);
        const std::string gits = cached_trees_in(twin);
        ASSERT_FALSE(gits.empty());
        if (c.cached) EXPECT_EQ(ours, gits);
        else EXPECT_EQ(ours, "");
        // What the index makes is what git makes of it, cached trees or none.
        EXPECT_EQ(repo.git({"write-tree"}), twin.git({"write-tree"}));
        EXPECT_EQ(repo.git({"write-tree"}) == repo.rev_parse(second + "^{tree}"), c.cached);
    }
}
