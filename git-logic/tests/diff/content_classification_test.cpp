/*
 * Checks how a file is classified from its path and up to three blob ids. The fixture builds a
 * fresh repository for each test, opens it and writes text, binary and LFS pointer blobs, which
 * the tests pass as sides in chosen orders. The expected kinds fix the precedence: a submodule
 * path comes first, then the earliest side that is binary or a pointer, and the path's extension
 * last.
 */
#include <gtest/gtest.h>

#include "../read_ops_test_util.hpp"
#include "git_logic/diff/content_classification.hpp"

using namespace git_logic::diff;
using namespace git_logic::repository;
using namespace read_ops_test;
using shared_contracts::ObjectId;
using test_support::TempRepo;

namespace {

class ContentClassification : public ::testing::Test {
protected:
    TempRepo repo;
    RepositoryHandle handle = open_libgit2(repo);
    ObjectId text = write_blob(repo, "hello\nworld\n");
    // The explicit length keeps the embedded NUL bytes, at the first of which a plain C string
    // would end. The 16 bytes are the 15 written ones plus the literal's own terminator.
    ObjectId binary = write_blob(repo, std::string("PK\0\3binary\0data", 16));
    ObjectId pointer200 = write_blob(repo, lfs_pointer_of_size(200));
    // One byte more than the largest pointer the tests accept, so this blob counts as ordinary
    // text.
    ObjectId pointer201 = write_blob(repo, lfs_pointer_of_size(201));
    ObjectId bad_pointer = write_blob(repo, "version https://git-lfs.github.com/spec/v1\nsize x\n");

    // An error is recorded as a test failure before Text is returned, so it can't pass unnoticed
    // where Text is expected.
    ContentKind classify(std::string_view path, std::optional<ObjectId> a, std::optional<ObjectId> b = {},
                         std::optional<ObjectId> c = {}) {
        auto r = classify_file_content(handle.get(), path, {a, b, c});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
        return r.value_or(ContentKind::Text);
    }
};

TEST_F(ContentClassification, OrderOfTests) {
    struct Case {
        const char* name;
        const char* path;
        std::array<std::optional<ObjectId>, 3> ids;
        ContentKind expected;
    };
    const std::vector<Case> cases = {
        {"plain text", "notes.txt", {text, text, {}}, ContentKind::Text},
        {"no ids at all", "notes.txt", {}, ContentKind::Text},
        {"no extension", "Makefile", {text, {}, {}}, ContentKind::Text},
        {"dot file has no extension", "dir/.png", {text, {}, {}}, ContentKind::Text},
        {"binary old side", "a.txt", {binary, text, {}}, ContentKind::Binary},
        {"binary new side", "a.txt", {text, binary, {}}, ContentKind::Binary},
        {"pointer of 200 bytes", "big.dat", {pointer200, {}, {}}, ContentKind::LfsPointer},
        {"pointer of 201 bytes is not", "big.dat", {pointer201, {}, {}}, ContentKind::Text},
        {"pointer of 201 bytes falls to extension", "big.psd", {pointer201, {}, {}}, ContentKind::Binary},
        {"garbled pointer still counts", "x.dat", {bad_pointer, {}, {}}, ContentKind::LfsPointer},
        {"binary before pointer wins", "x.dat", {text, binary, pointer200}, ContentKind::Binary},
        {"pointer before binary wins", "x.dat", {pointer200, binary, {}}, ContentKind::LfsPointer},
        {"upper-case extension", "IMAGE.PNG", {text, text, {}}, ContentKind::Binary},
        {"mixed-case extension in dir", "assets/Logo.Jpeg", {text, {}, {}}, ContentKind::Binary},
        {"extension list is exact", "archive.tar.gz2", {text, {}, {}}, ContentKind::Text},
        {"backslash is no separator", "dir.png\\file", {text, {}, {}}, ContentKind::Text},
    };
    for (const auto& c : cases) {
        auto r = classify_file_content(handle.get(), c.path, c.ids);
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(to_string(*r), to_string(c.expected)) << c.name;
    }
}

TEST_F(ContentClassification, MissingBlobIsAGitError) {
    // Well-formed hex that no written blob has as its id, so the blob lookup fails and not the
    // parsing.
    const auto missing = oid("1234567890123456789012345678901234567890");
    auto r = classify_file_content(handle.get(), "a.txt", {text, missing, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<shared_contracts::BackendError::Git>()) << r.error().debug();
    // A binary side seen before the missing one decides first.
    EXPECT_EQ(classify("a.txt", binary, missing), ContentKind::Binary);
}

TEST_F(ContentClassification, SubmoduleWinsOverEverything) {
    TempRepo inner;
    inner.commit_file("x.txt", "x\n", "inner");
    repo.add_submodule(inner.path(), "libs/inner.png");
    // The fixture opened its handle before the submodule existed, so the repository is opened
    // again.
    handle = open_libgit2(repo);
    EXPECT_EQ(classify("libs/inner.png", binary, pointer200), ContentKind::Submodule);
    // A sibling that is no submodule falls through its text blob to the png extension.
    EXPECT_EQ(classify("libs/other.png", text), ContentKind::Binary);
}

}  // namespace
