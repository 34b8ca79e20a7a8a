// Per-file diffs: which versions are compared and what kind of diff they make.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "../diff_test_helpers.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "git_logic/repository/text_encoding.hpp"

namespace {

using shared_contracts::LineType;
using shared_contracts::ObjectId;

// Dereferences the parse result unchecked, so it may only be given well-formed hex, such as the
// commit ids the test repository returns.
ObjectId oid(const std::string& hex) { return *ObjectId::from_hex(hex); }

// Kinds of the changed lines, e.g. "--++".
std::string changed_kinds(const git_logic::diff::TextDiff& diff) {
    // Context lines and hunk headers add nothing, so one replaced line in a larger file gives "-+"
    // whatever surrounds it.
    std::string kinds;
    for (const auto& m : diff.line_metas) {
        if (m.l_type == LineType::Addition) kinds += '+';
        if (m.l_type == LineType::Deletion) kinds += '-';
    }
    return kinds;
}

// Unwraps a result without ending the test: an error is recorded as a failure and Binary is
// returned in its place. A caller that then asks for the Text alternative with std::get gets an
// exception, which also fails the test.
git_logic::diff::FileDiff must(shared_contracts::Result<git_logic::diff::FileDiff> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? std::move(*r) : git_logic::diff::FileDiff{git_logic::diff::file_diff::Binary{}};
}

TEST(ComputeFileDiff, WorkspaceSides) {
    test_support::TempRepo repo;
    repo.write_file("tracked.txt", "one\ntwo\n");
    repo.write_file("gone.txt", "a\nb\nc\n");
    repo.write_file("image.png", "not really an image\n");
    repo.commit_all("base");
    // Everything after the commit is left uncommitted, so each path shows another state of the
    // working tree: untracked, deleted, edited, and edited with a binary extension.
    repo.write_file("new.txt", "x\ny\n");
    repo.remove_file("gone.txt");
    repo.write_file("tracked.txt", "one\nTWO\n");
    repo.write_file("image.png", "changed\n");
    auto handle = diff_test::open_repository(repo);
    const auto workspace = [&](const std::string& path) {
        return must(git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Workspace{path}));
    };

    // A file missing on one side is compared with nothing, so each of its lines counts: two
    // additions for the untracked file, three deletions for the removed one.
    EXPECT_EQ(changed_kinds(std::get<git_logic::diff::file_diff::Text>(workspace("new.txt")).diff), "++");
    EXPECT_EQ(changed_kinds(std::get<git_logic::diff::file_diff::Text>(workspace("gone.txt")).diff), "---");
    EXPECT_EQ(changed_kinds(std::get<git_logic::diff::file_diff::Text>(workspace("tracked.txt")).diff), "-+");
    // Both versions are plain text, so only the png extension can make this diff binary.
    EXPECT_TRUE(std::holds_alternative<git_logic::diff::file_diff::Binary>(workspace("image.png")));

    // A path found neither in HEAD nor on disk is a Git error for a workspace diff. A historical
    // diff of an unknown path gives an empty text diff instead, as HistoricalSides checks.
    auto unknown = git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Workspace{"never/was.txt"});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(unknown.error().is<shared_contracts::BackendError::Git>());
    // A path that climbs out of the working tree, is absolute or points into the .git directory
    // has to be refused, not read.
    for (const std::string& bad : std::vector<std::string>{"../x", "/etc/passwd", ".git/HEAD"}) {
        EXPECT_FALSE(git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Workspace{bad}).has_value()) << bad;
    }
}

TEST(ComputeFileDiff, ConflictedWorkingFileIsATextConflictAgainstHead) {
    test_support::TempRepo repo;
    // Leaves c.txt in the working tree with conflict markers around "ours" and "theirs", which is
    // the new side of the diff below.
    repo.make_file_conflict("c.txt", "base\n", "ours\n", "theirs\n");
    auto handle = diff_test::open_repository(repo);
    auto diff = must(git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Workspace{"c.txt"}));
    const auto* conflict = std::get_if<git_logic::diff::file_diff::TextConflict>(&diff);
    ASSERT_NE(conflict, nullptr);
    EXPECT_NE(conflict->diff.text.find("<<<<<<< HEAD"), std::string::npos);
    // HEAD's "ours" line stays as context between the added markers and "theirs".
    EXPECT_EQ(changed_kinds(conflict->diff), "++++");
}

// A FIFO in place of a working file is never opened for reading (it would block the diff for
// good): the diff answers a clear error instead, for a plain and for a conflicted path.
TEST(ComputeFileDiff, SpecialFilesAreRefusedWithoutBeingRead) {
    test_support::TempRepo repo;
    repo.commit_file("plain.txt", "plain\n", "plain");
    repo.make_file_conflict("c.txt", "base\n", "ours\n", "theirs\n");
    // The loop covers both ways to a working file: an ordinary tracked path and a path with a
    // conflict.
    for (const char* name : {"plain.txt", "c.txt"}) {
        SCOPED_TRACE(name);
        // The file has to go first, because mkfifo fails when the name already exists.
        std::filesystem::remove(repo.path() / name);
        ASSERT_EQ(::mkfifo((repo.path() / name).c_str(), 0644), 0);
        auto handle = diff_test::open_repository(repo);
        auto diff = git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Workspace{name});
        ASSERT_FALSE(diff.has_value());
        // The whole message is compared, so a failure for some other reason, or one that names the
        // wrong file, doesn't pass.
        EXPECT_EQ(diff.error().display(), std::string("An unexpected Git error occurred: Cannot read '") + name +
                                              "': it is not a regular file or a symbolic link");
    }
}

// The page sees "caf\xE9.txt" (Latin-1) as "caf\uFFFD.txt". Given back, that text must not reach
// the file whose name really is "caf\uFFFD.txt": the diff answers a clear error.
TEST(ComputeFileDiff, APathShownWithReplacementCharactersIsRefused) {
    test_support::TempRepo repo;
    const std::string latin1 = "caf\xE9.txt";
    // The byte E9 followed by a dot is no valid UTF-8 sequence, so it turns into U+FFFD. The two
    // names differ on disk but look the same once converted.
    const std::string shown = git_logic::repository::to_utf8_lossy(latin1);
    repo.write_file(latin1, "latin-1 name\n");
    repo.write_file(shown, "really named with U+FFFD\n");
    repo.commit_all("base");
    // With this edit the file really named with U+FFFD has a change to show, so a request that
    // wrongly reached it would give a diff and not an error.
    repo.write_file(shown, "changed\n");
    auto handle = diff_test::open_repository(repo);
    // The same text is tried in each place a request takes a path: the workspace path, the
    // historical path and, in the last row, the old path beside a harmless new one.
    for (const auto& request : std::vector<git_logic::diff::FileDiffRequest>{
             git_logic::diff::file_diff_request::Workspace{shown},
             git_logic::diff::file_diff_request::Historical{shown, std::nullopt, oid(repo.head())},
             git_logic::diff::file_diff_request::Historical{"ok.txt", std::nullopt, oid(repo.head()), shown}}) {
        auto diff = git_logic::diff::compute_file_diff(handle.get(), request);
        ASSERT_FALSE(diff.has_value());
        EXPECT_NE(diff.error().display().find("Invalid path 'caf\xEF\xBF\xBD.txt': the file name is not valid UTF-8"),
                  std::string::npos)
            << diff.error().display();
    }
}

TEST(ComputeFileDiff, HistoricalSides) {
    test_support::TempRepo repo;
    const std::string root = repo.commit_file("f.txt", "a\nb\n", "root");
    const std::string second = repo.commit_file("f.txt", "a\nc\n", "second");
    auto handle = diff_test::open_repository(repo);
    const auto historical = [&](std::optional<ObjectId> start, const std::string& end, const std::string& path) {
        return must(git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Historical{path, start, oid(end)}));
    };
    // No start commit means that the file is compared with nothing, so both lines of the root
    // version are additions.
    EXPECT_EQ(changed_kinds(std::get<git_logic::diff::file_diff::Text>(historical(std::nullopt, root, "f.txt")).diff), "++");
    EXPECT_EQ(changed_kinds(std::get<git_logic::diff::file_diff::Text>(historical(oid(root), second, "f.txt")).diff), "-+");
    // A path in neither commit leaves both sides empty. The result is a Text diff without lines,
    // not an error.
    const git_logic::diff::TextDiff neither = std::get<git_logic::diff::file_diff::Text>(historical(oid(root), second, "nope.txt")).diff;
    EXPECT_TRUE(neither.line_metas.empty());
    EXPECT_EQ(neither.total_lines, 0u);
}

TEST(ComputeFileDiff, LfsPointersGiveTheirObjectIds) {
    test_support::TempRepo repo;
    repo.write_lfs_pointer("big.bin.lfs", "first content");
    const std::string first = repo.commit_all("first");
    repo.write_lfs_pointer("big.bin.lfs", "second content");
    const std::string second = repo.commit_all("second");
    auto handle = diff_test::open_repository(repo);
    auto diff = must(git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Historical{"big.bin.lfs", oid(first), oid(second)}));
    const auto* lfs = std::get_if<git_logic::diff::file_diff::LfsPointer>(&diff);
    ASSERT_NE(lfs, nullptr);
    // The object ids come from the pointer texts stored in the two commits. They are the SHA-256
    // of the content each pointer stands for, not the id of the blob that holds the pointer.
    EXPECT_EQ(lfs->before_oid, test_support::sha256_hex("first content"));
    EXPECT_EQ(lfs->after_oid, test_support::sha256_hex("second content"));

    // A pointer whose size line is no number names no object on that side.
    repo.write_file("big.bin.lfs", "version https://git-lfs.github.com/spec/v1\noid sha256:" +
                                       test_support::sha256_hex("x") + "\nsize twelve\n");
    const std::string third = repo.commit_all("third");
    auto broken = must(git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Historical{"big.bin.lfs", oid(second), oid(third)}));
    ASSERT_TRUE(std::holds_alternative<git_logic::diff::file_diff::LfsPointer>(broken));
    // The file still counts as a pointer; just the object id of the unreadable side is empty,
    // though its oid line is well formed.
    EXPECT_EQ(std::get<git_logic::diff::file_diff::LfsPointer>(broken).after_oid, std::nullopt);
}

TEST(ComputeFileDiff, SubmoduleCommitsOfTwoCommits) {
    test_support::TempRepo inner;
    const std::string inner_first = inner.commit_file("i.txt", "1\n", "one");
    test_support::TempRepo repo;
    repo.commit_file("top.txt", "t\n", "top");
    const std::string added = repo.add_submodule(inner.path(), "sub");
    auto handle = diff_test::open_repository(repo);
    // The start commit is the one before the submodule was added, so the path has no entry there
    // and before_oid stays empty. The end commit records the commit that the inner repository was
    // at.
    auto diff = must(git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Historical{"sub", oid(repo.rev_parse("HEAD~1")), oid(added)}));
    const auto* sub = std::get_if<git_logic::diff::file_diff::Submodule>(&diff);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->before_oid, std::nullopt);
    EXPECT_EQ(sub->after_oid, inner_first);
    EXPECT_TRUE(sub->is_initialized);
    EXPECT_FALSE(sub->has_dirty_workdir);
    EXPECT_TRUE(sub->url.has_value());
}

TEST(ComputeFileDiff, InMemoryConflictRecords) {
    test_support::TempRepo repo;
    const std::string base = repo.commit_file("c.txt", "base\n", "base");
    const std::string ours = repo.commit_file("c.txt", "ours\n", "ours");
    // Going back to the base commit before writing "theirs" makes the two versions siblings.
    // Without it "theirs" would be a child of "ours".
    repo.checkout(base);
    const std::string theirs = repo.commit_file("c.txt", "theirs\n", "theirs");
    auto handle = diff_test::open_repository(repo);

    // The record is filled in by hand and nothing is merged on disk, so the diff can depend only
    // on the record and the two commits.
    git_logic::sequencer::ConflictFileRecord record;
    record.file.path = "c.txt";
    record.file.conflict_status = shared_contracts::conflict_status::Conflicted{};
    // The form commit:path names the blob of c.txt in the base commit, not the commit itself.
    record.ancestor_id = oid(repo.rev_parse(base + ":c.txt"));
    record.merged_content = "<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> theirs\n";
    // The merged text is compared with the version in the "ours" commit. Of its five lines only
    // "ours" exists there, which leaves the three markers and "theirs" as four additions.
    auto merged = must(git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::InMemoryConflict{record, oid(ours), oid(theirs)}));
    const auto* conflict = std::get_if<git_logic::diff::file_diff::TextConflict>(&merged);
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(changed_kinds(conflict->diff), "++++");  // ours, the old side, stays as context

    // Without merged text the two commits' versions are compared directly, "ours" against
    // "theirs". The status is still Conflicted, so the result stays a TextConflict.
    record.merged_content.reset();
    auto plain = must(git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::InMemoryConflict{record, oid(ours), oid(theirs)}));
    EXPECT_EQ(changed_kinds(std::get<git_logic::diff::file_diff::TextConflict>(plain).diff), "-+");

    // The status alone picks the kind of result: the same two sides now come back as a plain Text
    // diff.
    record.file.conflict_status = shared_contracts::conflict_status::Unconflicted{};
    auto clean = must(git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::InMemoryConflict{record, oid(ours), oid(theirs)}));
    EXPECT_EQ(changed_kinds(std::get<git_logic::diff::file_diff::Text>(clean).diff), "-+");
}

}  // namespace

namespace {

// `git diff --numstat` of one path: "-\t-" for a binary file, else "added\tdeleted".
std::string git_numstat(const test_support::TempRepo& repo, const std::vector<std::string>& range, const std::string& path) {
    std::vector<std::string> args{"diff", "--numstat"};
    args.insert(args.end(), range.begin(), range.end());
    args.push_back("--");
    args.push_back(path);
    const std::string out = repo.git(args);
    // git prints nothing for a path without changes, while the diff under test reports zero
    // counts, so both are brought to the same form.
    if (out.empty()) return "0\t0";
    // Keeps what stands before the second tab, so "1\t2\tdata" becomes "1\t2" and the file name
    // drops out of the comparison.
    return out.substr(0, out.find('\t', out.find('\t') + 1));
}

// Writes a diff in the form of git_numstat so that the two can be compared as strings. It takes
// only Binary and Text; std::get throws for the other kinds.
std::string numstat_of(const git_logic::diff::FileDiff& diff) {
    if (std::holds_alternative<git_logic::diff::file_diff::Binary>(diff)) return "-\t-";
    const auto& text = std::get<git_logic::diff::file_diff::Text>(diff).diff;
    return std::to_string(text.total_additions) + "\t" + std::to_string(text.total_deletions);
}

std::string text_lines(std::size_t bytes, const std::string& word) {
    // Whole lines are added until the size is reached, so the result can be a little longer than
    // asked: 4000 bytes of "kept" lines, 18 bytes each, come to 223 lines and 4014 bytes.
    std::string s;
    while (s.size() < bytes) s += word + " line of text\n";
    return s;
}

}  // namespace

// Binary is decided as git decides it, from a version's size (above core.bigFileThreshold) and
// its first 8,000 bytes, before the rest is read: the working-tree and the historical diff say
// what `git diff --numstat` says.
TEST(ComputeFileDiff, BinaryIsDecidedFromSizeAndFirstBytes) {
    // The NUL is the fifth byte, well inside the probed range. The std::string around "head" is
    // needed, as adding '\0' to a bare literal would only move a pointer by zero.
    const std::string nul_early = std::string("head") + '\0' + text_lines(20000, "after");
    struct Case {
        const char* name;
        std::optional<std::string> threshold;
        std::string old_content;
        std::string new_content;
    };
    // The large versions are 2 MiB against a limit of "1m", which is 1 MiB, so they lie clearly
    // above it. The first case has 3 MiB on both sides and no configured limit, and has to stay
    // text.
    const std::vector<Case> cases{
        {"text within the default limit", std::nullopt, text_lines(3u << 20, "old"), text_lines(3u << 20, "new")},
        {"new version above a lowered limit", "1m", "small\n", text_lines(2u << 20, "new")},
        {"old version above a lowered limit", "1m", text_lines(2u << 20, "old"), "small\n"},
        {"a NUL among the first 8,000 bytes", std::nullopt, "small\n", nul_early},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempRepo repo;
        // The limit is set before the repository is opened and before git is asked, so both sides
        // of the comparison work with the same value.
        if (c.threshold) repo.git({"config", "core.bigFileThreshold", *c.threshold});
        repo.write_file("data", c.old_content);
        const std::string base = repo.commit_all("old");
        repo.write_file("data", c.new_content);
        auto handle = diff_test::open_repository(repo);
        const auto workspace = must(git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Workspace{"data"}));
        // With no revisions git compares the index with the working tree. The index still holds
        // the version just committed, so this is the same change as the workspace diff.
        EXPECT_EQ(numstat_of(workspace), git_numstat(repo, {}, "data"));
        const std::string next = repo.commit_all("new");
        // The handle was opened before this second commit, so it also has to find objects written
        // after it was opened.
        const auto historical = must(git_logic::diff::compute_file_diff(
            handle.get(), git_logic::diff::file_diff_request::Historical{"data", oid(base), oid(next)}));
        EXPECT_EQ(numstat_of(historical), git_numstat(repo, {base, next}, "data"));
    }
}

// A renamed file is read at its old path in the start commit: the counts are git's for the
// rename (`git diff -M --numstat`), so an exact rename has no changed lines.
TEST(ComputeFileDiff, RenamedFileIsReadAtItsOldPath) {
    struct Case {
        const char* name;
        std::string new_content;
    };
    const std::string content = text_lines(4000, "kept");
    const std::vector<Case> cases{
        {"exact rename", content},
        {"rename with an edit", content + "one more line\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempRepo repo;
        repo.write_file("docs/Old Name.txt", content);
        const std::string base = repo.commit_all("base");
        // The new name also changes the extension and holds a colon, and the old one a space, so
        // both paths have to be taken as they stand.
        repo.git({"mv", "docs/Old Name.txt", "docs/new:name.adoc"});
        repo.write_file("docs/new:name.adoc", c.new_content);
        const std::string next = repo.commit_all("rename");
        // No path is given, since limiting git to the new name would hide the old one and turn the
        // rename into an added file.
        const std::string git = repo.git({"diff", "-M", "--numstat", base, next});
        // Makes sure that git paired the two names. If it had listed a deletion and an addition
        // instead, the counts below would be those of another change.
        ASSERT_NE(git.find("=>"), std::string::npos) << "git sees a rename: " << git;
        auto handle = diff_test::open_repository(repo);
        const auto diff = must(git_logic::diff::compute_file_diff(
            handle.get(), git_logic::diff::file_diff_request::Historical{"docs/new:name.adoc", oid(base), oid(next), "docs/Old Name.txt"}));
        // For the exact rename both sides read the same content and the counts are "0\t0". Had the
        // old path been ignored, all lines of the new file would count as added.
        EXPECT_EQ(numstat_of(diff), git.substr(0, git.find('\t', git.find('\t') + 1)));
    }
}

// A sparse working file far above the limit is answered Binary without being read: the diff
// neither fails nor stores anything in the object database.
TEST(ComputeFileDiff, AFileAboveTheLimitIsNeverRead) {
    test_support::TempRepo repo;
    repo.git({"config", "core.bigFileThreshold", "1m"});
    repo.write_file("big.txt", "small\n");
    repo.commit_all("base");
    // Growing the file this way sets its length to 64 MiB without writing the content, so the test
    // stays cheap while the size is 64 times the limit.
    std::filesystem::resize_file(repo.path() / "big.txt", 64u << 20);
    const std::string objects = repo.git({"count-objects", "-v"});
    auto handle = diff_test::open_repository(repo);
    const auto diff = must(git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Workspace{"big.txt"}));
    EXPECT_TRUE(std::holds_alternative<git_logic::diff::file_diff::Binary>(diff));
    // Storing the working file as a blob would change git's object counts, so equal output before
    // and after shows that nothing was written.
    EXPECT_EQ(repo.git({"count-objects", "-v"}), objects);
}
