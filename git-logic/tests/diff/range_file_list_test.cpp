/*
 * Compares the file list computed between two commits with what the git command line reports for
 * the same throwaway repository, and checks exact-content rename pairing on its own. A repository
 * test commits files, resolves revisions to ids, calls the lister, and compares the result with
 * git's output or with literal values. Ranges are named relative to HEAD, so the number and order
 * of commits in a test decide what each range means. The last test needs no repository: it feeds
 * made-up blob ids straight to the pairing function.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "../read_ops_test_util.hpp"
#include "git_logic/diff/exact_rename_pairing.hpp"
#include "git_logic/diff/range_file_list.hpp"

using namespace git_logic::diff;
using namespace read_ops_test;
using shared_contracts::ChangedFile;
using shared_contracts::ChangeType;
using shared_contracts::ObjectId;
using test_support::TempRepo;

namespace {

// Uses git's own status letters, so that a list can be compared with `git diff --name-status` as
// plain text. A value outside the enumerators ends as '?', which equals none of them.
char letter(ChangeType type) {
    switch (type) {
        case ChangeType::Added: return 'A';
        case ChangeType::Deleted: return 'D';
        case ChangeType::Modified: return 'M';
        case ChangeType::Renamed: return 'R';
        case ChangeType::TypeChanged: return 'T';
    }
    return '?';
}

std::string name_status(const std::vector<ChangedFile>& files) {
    std::string out;
    for (const auto& f : files) out += std::string(1, letter(f.change_type)) + "\t" + f.path + "\n";
    return out;
}

// A non-zero exit, as for a path the revision lacks, becomes nullopt, the same value the file list
// uses for a side without a size.
std::optional<std::uint32_t> git_size(const TempRepo& repo, const std::string& rev, const std::string& path) {
    const auto r = repo.git_result({"cat-file", "-s", rev + ":" + path});
    if (r.exit_code != 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(r.out));
}

// Without `a` the start stays empty, which asks for everything up to `b` as a root range. A failed
// call is recorded by the EXPECT and yields an empty list, so the caller carries on.
std::vector<ChangedFile> list(const TempRepo& repo, std::optional<std::string> a, const std::string& b, bool renames) {
    std::optional<ObjectId> start;
    if (a) start = oid(repo.rev_parse(*a));
    auto r = get_file_list_for_range(repo.path().string(), start, oid(repo.rev_parse(b)), renames);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r.value_or(std::vector<ChangedFile>{});
}

// git's --name-status list, read unquoted from its -z form.
std::string git_name_status(const TempRepo& repo, const std::string& a, const std::string& b) {
    // Renames must be off: a rename record holds two paths, while the loop below reads strict
    // pairs of status and path. For "M\0a\0" it finds the ends at 1 and 3 and stops at pos 4.
    const auto r = repo.git_result({"diff", "--name-status", "--no-renames", "-z", a, b});
    EXPECT_EQ(r.exit_code, 0);
    std::string out;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        const auto status_end = r.out.find('\0', pos);
        const auto path_end = r.out.find('\0', status_end + 1);
        out += r.out.substr(pos, status_end - pos) + "\t" + r.out.substr(status_end + 1, path_end - status_end - 1) + "\n";
        pos = path_end + 1;
    }
    return out;
}

// Compares one range with git: the name-status list and every size (LFS pointer files excepted).
void expect_matches_git(const TempRepo& repo, const std::string& a, const std::string& b) {
    const auto files = list(repo, a, b, false);
    // Comparing the joined text checks the order of the entries too, not just which ones are
    // present.
    EXPECT_EQ(name_status(files), git_name_status(repo, a, b)) << a << ".." << b;
    for (const auto& f : files) {
        // With renames off, one path names the file on both sides, so git can be asked for either
        // size by f.path. Only the side an addition or deletion lacks must be empty.
        EXPECT_EQ(f.before_size_bytes, f.change_type == ChangeType::Added ? std::nullopt : git_size(repo, a, f.path)) << f.path;
        EXPECT_EQ(f.after_size_bytes, f.change_type == ChangeType::Deleted ? std::nullopt : git_size(repo, b, f.path)) << f.path;
        EXPECT_FALSE(f.old_path) << f.path;
        EXPECT_FALSE(f.content_hash) << f.path;
        EXPECT_TRUE(std::holds_alternative<shared_contracts::conflict_status::Unconflicted>(f.conflict_status));
    }
}

TEST(RangeFileList, MatchesGitNameStatus) {
    TempRepo repo;
    repo.commit_file("keep.txt", "keep\n", "c1");
    repo.write_file("dir/a.txt", "a\n");
    repo.write_file("dir/sub/b.txt", "bb\n");
    // Git sorts a directory as if its name ended in a slash, and '.' (0x2E) comes before '/'
    // (0x2F), so dir.txt is listed ahead of dir/a.txt.
    repo.write_file("dir.txt", "ordering against dir/\n");
    repo.write_file("run.sh", "#!/bin/sh\n");
    repo.write_file("link-me", "regular\n");
    repo.write_file("back\\slash.txt", "a name with a backslash\n");
    repo.write_file("caf\xC3\xA9.txt", "unicode name\n");
    repo.write_file("latin1-caf\xE9.txt", "a name that is not UTF-8: kept as its bytes\n");
    repo.commit_all("c2");
    repo.write_file("dir/a.txt", "a changed\n");
    repo.remove_file("dir/sub/b.txt");
    // The length is given because the content starts with a NUL byte, at which a plain C string
    // would end: 3 control bytes plus 6 letters make 9.
    repo.write_file("new/file.bin", std::string("\0\1\2binary", 9));
    repo.write_file("run.sh", "#!/bin/sh\n", true);  // mode change only
    repo.remove_file("link-me");
    repo.write_symlink("link-me", "keep.txt");  // regular file to symbolic link
    repo.write_file("back\\slash.txt", "changed\n");
    repo.write_file("latin1-caf\xE9.txt", "changed\n");
    repo.commit_all("c3");
    // The four ranges are one step forward, the same step reversed (additions and deletions swap),
    // two commits at once, and an empty range. In the two-commit range dir/sub/b.txt must not
    // appear, as it was added in c2 and removed in c3.
    expect_matches_git(repo, "HEAD~1", "HEAD");
    expect_matches_git(repo, "HEAD", "HEAD~1");
    expect_matches_git(repo, "HEAD~2", "HEAD");
    expect_matches_git(repo, "HEAD", "HEAD");

    const auto files = list(repo, "HEAD~1", "HEAD", false);
    const auto link = std::ranges::find(files, std::string("link-me"), &ChangedFile::path);
    ASSERT_NE(link, files.end());
    EXPECT_EQ(link->change_type, ChangeType::TypeChanged);
}

TEST(RangeFileList, RootRangeAddsEverythingAndNeverPairs) {
    TempRepo repo;
    repo.write_file("a.txt", "same\n");
    repo.write_file("b.txt", "same\n");
    repo.write_file("d/c.txt", "ccc\n");
    repo.commit_all("root");
    // The lister gets no start at all, but `git diff` needs a left side; diffing from this id
    // makes git report the files of HEAD as added.
    const auto git_list = git_name_status(repo, "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "HEAD");
    // Pairing needs a deleted file, and a root range has none, so both settings must give the same
    // list even though a.txt and b.txt share their content.
    for (bool renames : {false, true}) {
        const auto files = list(repo, std::nullopt, "HEAD", renames);
        EXPECT_EQ(name_status(files), git_list);
        for (const auto& f : files) {
            EXPECT_EQ(f.before_size_bytes, std::nullopt);
            EXPECT_EQ(f.after_size_bytes, git_size(repo, "HEAD", f.path));
        }
    }
}

TEST(RangeFileList, ExactMovesBecomeRenames) {
    TempRepo repo;
    repo.write_file("moved.txt", "content that moves\n");
    repo.write_file("edited.txt", "content that moves and changes\n");
    repo.write_file("dup1.txt", "twin\n");
    repo.write_file("dup2.txt", "twin\n");
    repo.write_file("single.txt", "one copy\n");
    repo.commit_all("before");
    repo.remove_file("moved.txt");
    repo.write_file("sub/moved.txt", "content that moves\n");
    repo.remove_file("edited.txt");
    repo.write_file("sub/edited.txt", "content that moves and changes, changed\n");
    repo.remove_file("dup1.txt");
    repo.remove_file("dup2.txt");
    repo.write_file("twin.txt", "twin\n");  // two deleted, one added with that content
    repo.remove_file("single.txt");
    repo.write_file("copy-a.txt", "one copy\n");  // one deleted, two added with that content
    repo.write_file("copy-b.txt", "one copy\n");
    repo.commit_all("after");

    const auto plain = list(repo, "HEAD~1", "HEAD", false);
    EXPECT_TRUE(std::ranges::none_of(plain, [](const auto& f) { return f.change_type == ChangeType::Renamed; }));

    const auto files = list(repo, "HEAD~1", "HEAD", true);
    std::string got;
    for (const auto& f : files) got += std::string(1, letter(f.change_type)) + " " + f.old_path.value_or("-") + " " + f.path + "\n";
    // A rename stands at the place of its new path and replaces both the addition and the
    // deletion, so dup1.txt, moved.txt and single.txt have no line of their own.
    EXPECT_EQ(got,
              "A - copy-a.txt\n"
              "R single.txt copy-b.txt\n"  // the later added file takes the pair
              "D - dup2.txt\n"              // the first deleted file (dup1) takes the pair
              "D - edited.txt\n"            // moved and edited: no pair
              "A - sub/edited.txt\n"
              "R moved.txt sub/moved.txt\n"
              "R dup1.txt twin.txt\n");
    // git agrees about the pure moves.
    const auto git_renames = repo.git({"diff", "--name-status", "-M100%", "HEAD~1", "HEAD"});
    EXPECT_NE(git_renames.find("R100\tmoved.txt\tsub/moved.txt"), std::string::npos) << git_renames;
    const auto moved = std::ranges::find(files, std::string("sub/moved.txt"), &ChangedFile::path);
    ASSERT_NE(moved, files.end());
    // The earlier size has to be asked for under the old path, since sub/moved.txt does not exist
    // in HEAD~1. Both sides are the same 19 bytes.
    EXPECT_EQ(moved->before_size_bytes, git_size(repo, "HEAD~1", "moved.txt"));
    EXPECT_EQ(moved->after_size_bytes, moved->before_size_bytes);
}

TEST(RangeFileList, LfsPointerSizesAndTheirBound) {
    TempRepo repo;
    repo.commit_file("keep.txt", "k\n", "base");
    const std::uint64_t declared = 5'000'000;
    // Three pointers around the bound: at 199 bytes the declared size is reported, while at 200
    // and 201 the blob's own size is.
    repo.write_file("p199.bin", lfs_pointer_of_size(199, declared));
    repo.write_file("p200.bin", lfs_pointer_of_size(200, declared));
    repo.write_file("p201.bin", lfs_pointer_of_size(201, declared));
    repo.write_file("huge.bin", lfs_pointer_of_size(120, 10'000'000'000ull));  // beyond 32 bits
    repo.write_file("bad.bin", "version https://git-lfs.github.com/spec/v1\nsize 12\n");  // no oid: no pointer
    repo.commit_all("pointers");
    repo.write_file("p199.bin", lfs_pointer_of_size(199, 7));
    repo.commit_all("new version");

    auto files = list(repo, "HEAD~1", "HEAD", false);
    // Only p199.bin changed in the last commit. Its sizes come from the pointer text, so they
    // differ from what `git cat-file -s` would give.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].before_size_bytes, std::optional<std::uint32_t>(declared));
    EXPECT_EQ(files[0].after_size_bytes, std::optional<std::uint32_t>(7));

    files = list(repo, "HEAD~2", "HEAD~1", false);
    std::map<std::string, std::optional<std::uint32_t>> sizes;
    // A path absent from the list would read as nullopt through operator[], so it fails the
    // comparisons below instead of crashing.
    for (const auto& f : files) sizes[f.path] = f.after_size_bytes;
    EXPECT_EQ(sizes["p199.bin"], std::optional<std::uint32_t>(declared));
    EXPECT_EQ(sizes["p200.bin"], std::optional<std::uint32_t>(200)) << "200 bytes is not read here";
    EXPECT_EQ(sizes["p201.bin"], std::optional<std::uint32_t>(201));
    // A declared size of 10,000,000,000 is capped at the largest 32-bit value; plain truncation
    // would give 1,410,065,408.
    EXPECT_EQ(sizes["huge.bin"], std::optional<std::uint32_t>(4294967295u));
    // Without an oid line the text counts as ordinary content, so the size is the blob's 51 bytes,
    // not the 12 it declares.
    EXPECT_EQ(sizes["bad.bin"], git_size(repo, "HEAD~1", "bad.bin"));
}

TEST(RangeFileList, SubmoduleEntries) {
    TempRepo inner;
    inner.commit_file("x.txt", "1\n", "inner 1");
    TempRepo repo;
    repo.commit_file("a.txt", "a\n", "base");
    // This step has to leave a commit of its own, because HEAD~2 below counts on three commits:
    // base, the added submodule, and the bump.
    repo.add_submodule(inner.path(), "libs/inner");
    const auto sub = test_support::TempRepo::at(repo.path() / "libs" / "inner");
    sub.commit_file("x.txt", "2\n", "inner 2");
    // Records the submodule's new commit in the outer repository, so it must follow the commit
    // made inside `sub`.
    repo.git({"add", "libs/inner"});
    repo.commit_all("bump submodule");

    auto files = list(repo, "HEAD~1", "HEAD", true);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "libs/inner");
    EXPECT_EQ(files[0].change_type, ChangeType::Modified);
    EXPECT_TRUE(files[0].is_submodule);
    // A submodule entry names a commit, not a blob, so neither side has a size.
    EXPECT_EQ(files[0].before_size_bytes, std::nullopt);
    EXPECT_EQ(files[0].after_size_bytes, std::nullopt);

    files = list(repo, "HEAD~2", "HEAD~1", false);
    for (const auto& f : files) EXPECT_EQ(f.is_submodule, f.path == "libs/inner") << f.path;
}

TEST(RangeFileList, Errors) {
    TempRepo repo;
    const auto head = oid(repo.commit_file("a.txt", "a\n", "one"));
    const auto missing = oid("00000000000000000000000000000000000000cd");
    struct Case {
        const char* name;
        std::string path;
        std::optional<ObjectId> start;
        ObjectId end;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"no repository", (repo.path() / "nope").string(), std::nullopt, head,
         "An unexpected Git error occurred: Failed to open repository: " + (repo.path() / "nope").string() + ": "},
        {"unknown start", repo.path().string(), missing, head, "An unexpected Git error occurred: Failed to find start commit: 0000000: "},
        {"unknown end", repo.path().string(), head, missing, "An unexpected Git error occurred: Failed to find end commit: 0000000: "},
    };
    for (const auto& c : cases) {
        // Called directly, not through list(), which would count the expected error as a test
        // failure. Each case has one bad input, so the prefix shows which step failed; the text
        // after it is not compared.
        auto r = get_file_list_for_range(c.path, c.start, c.end, true);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().is<shared_contracts::BackendError::Generic>()) << c.name;
        EXPECT_TRUE(r.error().display().starts_with(c.prefix)) << c.name << ": " << r.error().display();
    }
}

TEST(ExactRenamePairing, SideLimit) {
    // Spreads i over the first eight bytes, lowest first, so different numbers give different ids:
    // 258 becomes 2, 1, 0 and so on. The last byte keeps blob(0) from being all zeros.
    auto blob = [](std::size_t i) {
        ObjectId::Bytes bytes{};
        for (std::size_t k = 0; k < 8; ++k) bytes[k] = static_cast<std::uint8_t>(i >> (8 * k));
        bytes[19] = 1;
        return ObjectId(bytes);
    };
    // Only new0 shares the deleted file's blob. At the limit that gives one pair; with one more
    // distinct added blob, pairing gives none at all.
    for (std::size_t added : {kMaxRenamePairingSide, kMaxRenamePairingSide + 1}) {
        std::vector<AddOrDelete> changes;
        changes.push_back({AddOrDelete::Kind::Deleted, blob(0), "old"});
        for (std::size_t i = 0; i < added; ++i) changes.push_back({AddOrDelete::Kind::Added, blob(i), "new" + std::to_string(i)});
        const auto pairs = pair_exact_renames(changes);
        EXPECT_EQ(pairs.by_new_path.size(), added > kMaxRenamePairingSide ? 0u : 1u) << added;
    }
    // The limit counts distinct contents on the added side: many copies of one blob still pair.
    std::vector<AddOrDelete> copies{{AddOrDelete::Kind::Deleted, blob(7), "old"}};
    // The `<=` adds one file more than the limit, the same count that stopped pairing above, but
    // with a single distinct blob.
    for (std::size_t i = 0; i <= kMaxRenamePairingSide; ++i) copies.push_back({AddOrDelete::Kind::Added, blob(7), "c" + std::to_string(i)});
    const auto pairs = pair_exact_renames(copies);
    ASSERT_EQ(pairs.by_new_path.size(), 1u);
    // Among equal copies the last one added takes the pair, as copy-b.txt does in the repository
    // test.
    EXPECT_EQ(pairs.by_new_path.begin()->first, "c" + std::to_string(kMaxRenamePairingSide));
}

}  // namespace
