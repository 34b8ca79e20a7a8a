// Conflict records of an in-memory replay, checked against git merge-tree and git merge-file.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/history/commit_cache.hpp"
#include "git_logic/sequencer/conflict_sides.hpp"
#include "git_logic/sequencer/replay.hpp"

namespace {

using namespace write_ops_test;
using git_logic::sequencer::ConflictFileRecord;
namespace outcome = git_logic::sequencer::rebase_outcome;
namespace sc = shared_contracts;
using test_support::TempRepo;

// Builds lines numbered from 1, so numbered(2, "mm") is "mm 1\nmm 2\n" and n of 0 gives an empty
// string. No two lines are equal, which lets a merge place an edit at exactly one spot.
std::string numbered(int n, std::string_view tag) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::string(tag) + " " + std::to_string(i) + "\n";
    return s;
}

// Counts lines from 1 and copies the others as they are. Each line gets its newline back after
// getline strips it, so a text without a final newline would gain one. A line number outside the
// text changes nothing.
std::string with_line(std::string text, int line, std::string_view replacement) {
    std::istringstream in(text);
    std::string out, l;
    for (int i = 1; std::getline(in, l); ++i) out += (i == line ? std::string(replacement) : l) + "\n";
    return out;
}

// The length is given by hand because the text starts with a NUL, at which a plain C string would
// end. Three control bytes and "ours" make 7, and the same three with "theirs" make 9.
const std::string kBinaryOurs = std::string("\0\1\2ours", 7);
const std::string kBinaryTheirs = std::string("\0\1\2theirs", 9);

// Base, ours (main) and theirs (feature) with one path of every conflict kind, a file both
// sides change in different places, and clean additions, deletions and an LFS pointer.
struct Fixture {
    TempRepo repo;
    std::string base, ours, theirs;
    std::string lfs_pointer;

    // Commits the base, then ours on the starting branch, then theirs on feature. The repository
    // is left with feature checked out, so tests name the commits by the stored ids and not by
    // HEAD.
    Fixture() {
        repo.write_file("mm.txt", numbered(10, "mm"));
        repo.write_file("md.txt", numbered(8, "modify-delete"));
        repo.write_file("dm.txt", numbered(8, "delete-modify"));
        repo.write_file("bin.dat", std::string("\0\1\2base", 7));
        repo.write_file("neighbour.txt", numbered(20, "neighbour"));
        repo.write_file("gone.txt", "to be deleted by theirs\n");
        base = repo.commit_all("base");
        // The branch has to be made before ours is committed. Both sides then fork from base,
        // which git_merge_tree checks when it asks git for the merge base.
        repo.branch("feature");

        repo.write_file("mm.txt", with_line(numbered(10, "mm"), 3, "ours three"));
        repo.write_file("md.txt", with_line(numbered(8, "modify-delete"), 1, "ours changed"));
        repo.remove_file("dm.txt");
        repo.write_file("aa.txt", "added by ours\n");
        repo.write_file("bin.dat", kBinaryOurs);
        repo.write_file("neighbour.txt", with_line(numbered(20, "neighbour"), 19, "ours nineteen"));
        ours = repo.commit_all("ours side");

        repo.checkout("feature");
        repo.write_file("mm.txt", with_line(numbered(10, "mm"), 3, "theirs three"));
        repo.remove_file("md.txt");
        repo.write_file("dm.txt", with_line(numbered(8, "delete-modify"), 8, "theirs changed"));
        repo.write_file("aa.txt", "added by theirs, differently\n");
        repo.write_file("bin.dat", kBinaryTheirs);
        repo.write_file("neighbour.txt", with_line(numbered(20, "neighbour"), 2, "theirs two"));
        repo.remove_file("gone.txt");
        repo.write_file("zz_new.txt", "brand new file from theirs\n");
        lfs_pointer = repo.write_lfs_pointer("large.bin", std::string(5000, 'x'));
        // The message has a body so that the marker labels can be shown to use the subject line
        // alone.
        theirs = repo.commit_all("Theirs side title\n\nwith a body");
    }
};

// Replays pick on top of onto, so in the records "ours" is onto and "theirs" is pick. The replay
// has to stop on a conflict: an error or another outcome is recorded as a failure and gives an
// empty list, which the callers then notice when they look up a path or count the records.
std::vector<ConflictFileRecord> replay_conflicts(const TempRepo& repo, const std::string& pick, const std::string& onto) {
    auto handle = open_repo(repo.path());
    git_logic::history::CommitCache cache;
    auto result = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), pick),
                                                                record(handle.get(), onto), cache);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().display();
    if (!result) return {};
    auto* conflicted = std::get_if<outcome::Conflicted>(&*result);
    EXPECT_NE(conflicted, nullptr) << "outcome index " << result->index();
    // The files are copied out because conflicted points into result, which ends with this
    // function.
    return conflicted ? conflicted->files : std::vector<ConflictFileRecord>{};
}

// Returns a pointer into the caller's vector, valid as long as that vector lives and is not
// changed, or null when no record has the path. Tests should keep the records in a named variable
// and check for null first.
const ConflictFileRecord* find(const std::vector<ConflictFileRecord>& records, std::string_view path) {
    for (const auto& r : records)
        if (r.file.path == path) return &r;
    return nullptr;
}

bool is_conflicted(const ConflictFileRecord& r) {
    return std::holds_alternative<sc::conflict_status::Conflicted>(r.file.conflict_status);
}

// git merge-tree's tree and conflicted paths for the same three commits.
struct GitMerge {
    std::string tree;
    std::set<std::string> conflicted;
};
// Asks git for the merge of the same commits, to be used as the reference answer. The base is not
// handed to merge-tree; it is only compared with the one git finds itself, so fixtures with
// another merge base fail here.
GitMerge git_merge_tree(const TempRepo& repo, const std::string& base, const std::string& ours,
                        const std::string& theirs) {
    // git 2.39 has no --merge-base: the fixtures branch theirs from the base, so the merge base is it.
    EXPECT_EQ(repo.git({"merge-base", ours, theirs}), base);
    // merge-tree exits with 1 when it finds conflicts, which is the expected case here, so the
    // exit code is not checked.
    auto r = repo.git_result({"merge-tree", "--write-tree", "--name-only", "--no-messages", ours, theirs});
    std::istringstream in(r.out);
    GitMerge m;
    // The first line of the output is the id of the merged tree, and the conflicted paths follow
    // one a line. The tree id lets tests look up merged blobs as "<tree>:<path>".
    std::getline(in, m.tree);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) m.conflicted.insert(line);
    return m;
}

TEST(ConflictExtraction, ConflictedSetEqualsGitMergeTree) {
    Fixture f;
    const auto records = replay_conflicts(f.repo, f.theirs, f.ours);
    std::set<std::string> ours_conflicted;
    // The replay also reports files that merged cleanly, so they are filtered out before the
    // comparison with git's list.
    for (const auto& r : records)
        if (is_conflicted(r)) ours_conflicted.insert(r.file.path);
    const auto git = git_merge_tree(f.repo, f.base, f.ours, f.theirs);
    EXPECT_EQ(ours_conflicted, git.conflicted);
    // The fixed list guards against both sides agreeing on a wrong answer, for example two empty
    // sets.
    EXPECT_EQ(ours_conflicted, (std::set<std::string>{"aa.txt", "bin.dat", "dm.txt", "md.txt", "mm.txt"}));

    // Conflicted records come first, then the clean ones in path order.
    std::vector<std::string> order;
    for (const auto& r : records) order.push_back(r.file.path);
    EXPECT_EQ(order, (std::vector<std::string>{"aa.txt", "bin.dat", "dm.txt", "md.txt", "mm.txt", "gone.txt",
                                               "large.bin", "neighbour.txt", "zz_new.txt"}));
}

TEST(ConflictExtraction, EveryConflictKind) {
    Fixture f;
    const auto records = replay_conflicts(f.repo, f.theirs, f.ours);
    // Takes "<commit>:<path>" and gives the id git has for that file, so the expected ids come
    // from git and not from the code under test.
    auto blob = [&](const std::string& rev) { return oid(f.repo.rev_parse(rev)); };
    auto size = [&](const std::string& rev) { return static_cast<std::uint32_t>(std::stoul(f.repo.git({"cat-file", "-s", rev}))); };

    // One expected record: the three has_ flags say which stages exist and so which ids and sizes
    // must be filled in. The marker count is compared only for text files, as a binary conflict
    // carries none.
    struct Expect {
        const char* path;
        sc::ConflictType type;
        sc::ChangeType change;
        bool binary;
        std::uint32_t markers;
        bool has_ancestor, has_ours, has_theirs, merged;
    };
    // Two rows are easy to get wrong. aa.txt has both sides but no ancestor, so it counts as Added
    // and has neither merged text nor markers; bin.dat is a ModifyModify like mm.txt, yet has no
    // merged content because it is binary.
    const std::vector<Expect> table = {
        {"mm.txt", sc::conflict_type::ModifyModify{}, sc::ChangeType::Modified, false, 1, true, true, true, true},
        {"md.txt", sc::conflict_type::ModifyDelete{}, sc::ChangeType::Modified, false, 0, true, true, false, false},
        {"dm.txt", sc::conflict_type::DeleteModify{}, sc::ChangeType::Modified, false, 0, true, false, true, false},
        {"aa.txt", sc::conflict_type::AddAdd{}, sc::ChangeType::Added, false, 0, false, true, true, false},
        {"bin.dat", sc::conflict_type::ModifyModify{}, sc::ChangeType::Modified, true, 0, true, true, true, false},
    };
    for (const auto& e : table) {
        SCOPED_TRACE(e.path);
        const auto* r = find(records, e.path);
        ASSERT_NE(r, nullptr);
        const auto* c = std::get_if<sc::conflict_status::Conflicted>(&r->file.conflict_status);
        // A failed ASSERT leaves the whole test, so the rows after the failing one are not
        // checked. The trace above names the path it stopped at.
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->conflict_type, e.type);
        EXPECT_EQ(r->file.change_type, e.change);
        if (e.binary) {
            EXPECT_TRUE(std::holds_alternative<sc::conflict_content_type::Binary>(c->content_type));
        } else {
            ASSERT_TRUE(std::holds_alternative<sc::conflict_content_type::Text>(c->content_type));
            EXPECT_EQ(std::get<sc::conflict_content_type::Text>(c->content_type).marker_count, e.markers);
        }
        EXPECT_EQ(r->merged_content.has_value(), e.merged);
        const std::string p = e.path;
        // The look-up sits inside the conditional so that it runs only for a side that exists: the
        // base has no aa.txt, and git could not resolve that name.
        EXPECT_EQ(r->ancestor_id, e.has_ancestor ? std::optional(blob(f.base + ":" + p)) : std::nullopt);
        EXPECT_EQ(r->ours_id, e.has_ours ? std::optional(blob(f.ours + ":" + p)) : std::nullopt);
        EXPECT_EQ(r->theirs_id, e.has_theirs ? std::optional(blob(f.theirs + ":" + p)) : std::nullopt);
        // Before means ours and after means theirs, also when one is missing: md.txt has a before
        // size and no after size, dm.txt the reverse.
        EXPECT_EQ(r->file.before_size_bytes, e.has_ours ? std::optional(size(f.ours + ":" + p)) : std::nullopt);
        EXPECT_EQ(r->file.after_size_bytes, e.has_theirs ? std::optional(size(f.theirs + ":" + p)) : std::nullopt);
        // The same sizes are held in the file entry and in the conflict status, and both copies
        // must agree, including when they are empty.
        EXPECT_EQ(c->ours_size_bytes, r->file.before_size_bytes);
        EXPECT_EQ(c->theirs_size_bytes, r->file.after_size_bytes);
        EXPECT_EQ(c->ancestor_size_bytes, e.has_ancestor ? std::optional(size(f.base + ":" + p)) : std::nullopt);
        EXPECT_FALSE(r->file.old_path.has_value());
        EXPECT_FALSE(r->file.is_submodule);
    }
}

TEST(ConflictExtraction, MergedContentIsByteEqualToGitMergeFile) {
    Fixture f;
    const auto records = replay_conflicts(f.repo, f.theirs, f.ours);
    const auto* r = find(records, "mm.txt");
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->merged_content.has_value());

    test_support::TempDir dir("stravel-mergefile");
    // Writes one side's version to disk for merge-file. Binary mode keeps the newlines untouched,
    // and the temporary stream closes at the end of its statement, so the file is complete before
    // git reads it.
    auto dump = [&](const std::string& rev, const char* name) {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << f.repo.git_result({"show", rev}).out;
        return path.string();
    };
    const auto ours = dump(f.ours + ":mm.txt", "ours");
    const auto base = dump(f.base + ":mm.txt", "base");
    const auto theirs = dump(f.theirs + ":mm.txt", "theirs");
    // git's sequencer labels: the picked commit's "<short> (<subject>)", the base as its parent.
    const std::string theirs_label =
        f.repo.git({"log", "-1", "--format=%h", "--abbrev=7", f.theirs}) + " (Theirs side title)";
    const std::string base_label = "parent of " + theirs_label;
    // merge-file exits with the number of conflicts.
    auto git = test_support::run_process({"git", "merge-file", "-p", "-L", "HEAD", "-L", base_label, "-L", theirs_label,
                                          ours, base, theirs},
                                         test_support::git_options(dir.path()));
    EXPECT_EQ(git.exit_code, 1) << git.err;
    EXPECT_EQ(*r->merged_content, git.out);
    EXPECT_NE(r->merged_content->find(">>>>>>> " + theirs_label + "\n"), std::string::npos);
    EXPECT_NE(r->merged_content->find("<<<<<<< HEAD\n"), std::string::npos);
}

TEST(ConflictExtraction, CleanRecordsCarryTheMergedBlob) {
    Fixture f;
    const auto records = replay_conflicts(f.repo, f.theirs, f.ours);
    const auto git = git_merge_tree(f.repo, f.base, f.ours, f.theirs);

    const auto* neighbour = find(records, "neighbour.txt");
    ASSERT_NE(neighbour, nullptr);
    EXPECT_EQ(neighbour->file.conflict_status, sc::ConflictStatus{sc::conflict_status::Unconflicted{}});
    EXPECT_EQ(neighbour->file.change_type, sc::ChangeType::Modified);
    // Both sides' changes are in the blob the continuation writes.
    ASSERT_TRUE(neighbour->theirs_id.has_value());
    // For a clean record theirs_id is the merge result, not the picked commit's blob. The expected
    // id is therefore looked up in git's merged tree and not in theirs.
    EXPECT_EQ(neighbour->theirs_id->to_hex(), f.repo.rev_parse(git.tree + ":neighbour.txt"));
    const auto content = f.repo.git({"cat-file", "blob", neighbour->theirs_id->to_hex()});
    EXPECT_NE(content.find("ours nineteen"), std::string::npos);
    EXPECT_NE(content.find("theirs two"), std::string::npos);
    // The other two ids still name the unmerged versions, the file as it is in ours and in the
    // base.
    EXPECT_EQ(neighbour->ours_id->to_hex(), f.repo.rev_parse(f.ours + ":neighbour.txt"));
    EXPECT_EQ(neighbour->ancestor_id->to_hex(), f.repo.rev_parse(f.base + ":neighbour.txt"));

    const auto* added = find(records, "zz_new.txt");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->file.change_type, sc::ChangeType::Added);
    EXPECT_FALSE(added->ancestor_id.has_value());
    EXPECT_FALSE(added->ours_id.has_value());
    EXPECT_EQ(added->theirs_id->to_hex(), f.repo.rev_parse(f.theirs + ":zz_new.txt"));
    EXPECT_FALSE(added->file.before_size_bytes.has_value());
    // The text "brand new file from theirs" has 26 characters, and its newline makes 27.
    EXPECT_EQ(added->file.after_size_bytes, std::optional<std::uint32_t>(27));

    const auto* gone = find(records, "gone.txt");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->file.change_type, sc::ChangeType::Deleted);
    // A clean deletion is told by the missing theirs_id, while ours_id still names the blob that
    // goes away.
    EXPECT_FALSE(gone->theirs_id.has_value());
    EXPECT_TRUE(gone->ours_id.has_value());

    // An LFS pointer reports the size it declares, not its own length.
    const auto* lfs = find(records, "large.bin");
    ASSERT_NE(lfs, nullptr);
    EXPECT_EQ(lfs->file.after_size_bytes, std::optional<std::uint32_t>(5000));
}

TEST(ConflictExtraction, CleanRenameIsOneRecordAtTheNewPath) {
    TempRepo repo;
    // This file is here to make the replay stop. Without a conflict there would be no records at
    // all, and the rename could not be examined.
    repo.write_file("conflict.txt", "base\n");
    repo.write_file("old/name.txt", numbered(40, "renamed content"));
    const auto base = repo.commit_all("base");
    repo.branch("feature");
    repo.write_file("conflict.txt", "ours\n");
    // Ours edits the last of 40 lines at the old path, leaving the file similar enough to be
    // followed, while theirs moves it unchanged. A merge that missed the rename would lose this
    // edit or report a conflict.
    repo.write_file("old/name.txt", with_line(numbered(40, "renamed content"), 40, "ours edit at the end"));
    const auto ours = repo.commit_all("ours");
    repo.checkout("feature");
    repo.write_file("conflict.txt", "theirs\n");
    repo.remove_file("old");
    repo.write_file("new/name.txt", numbered(40, "renamed content"));
    const auto theirs = repo.commit_all("rename and conflict");

    const auto records = replay_conflicts(repo, theirs, ours);
    const auto* renamed = find(records, "new/name.txt");
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->file.old_path, std::optional<std::string>("old/name.txt"));
    EXPECT_EQ(renamed->file.change_type, sc::ChangeType::Renamed);
    EXPECT_EQ(renamed->file.conflict_status, sc::ConflictStatus{sc::conflict_status::Unconflicted{}});
    // The old path must not turn up as a deletion of its own, or the rename would be reported
    // twice.
    EXPECT_EQ(find(records, "old/name.txt"), nullptr);
    // The merged blob at the new path holds ours' edit, as git's merge does.
    const auto git = git_merge_tree(repo, base, ours, theirs);
    ASSERT_TRUE(renamed->theirs_id.has_value());
    EXPECT_EQ(renamed->theirs_id->to_hex(), repo.rev_parse(git.tree + ":new/name.txt"));
    // In ours the file still has its old name, so its blob has to be looked up there.
    EXPECT_EQ(renamed->ours_id->to_hex(), repo.rev_parse(ours + ":old/name.txt"));
}

TEST(ConflictExtraction, RootCommitConflictsAsAnAddition) {
    TempRepo repo;
    repo.write_file("a.txt", "main version\n");
    repo.write_file("other.txt", "kept\n");
    const auto main_tip = repo.commit_all("main");
    // An orphan branch starts without a parent, so the commit made on it has no base to merge
    // from. With no ancestor, a.txt on both sides can only be two additions.
    repo.git({"checkout", "-q", "--orphan", "root"});
    // The orphan checkout keeps the old branch's files in the index. They are dropped here so that
    // they do not end up in the root commit.
    repo.git({"rm", "-rq", "--cached", "."});
    repo.remove_file("other.txt");
    const auto root = repo.commit_file("a.txt", "root version\n", "root commit");

    const auto records = replay_conflicts(repo, root, main_tip);
    ASSERT_EQ(records.size(), 1u);  // other.txt is neither conflicted nor deleted
    const auto& r = records[0];
    EXPECT_EQ(r.file.path, "a.txt");
    // std::get throws when the record is not a conflicted one, which fails the test without a
    // separate check.
    const auto& c = std::get<sc::conflict_status::Conflicted>(r.file.conflict_status);
    EXPECT_EQ(c.conflict_type, sc::ConflictType{sc::conflict_type::AddAdd{}});
    EXPECT_EQ(r.file.change_type, sc::ChangeType::Added);
}

TEST(ConflictSides, TypeFromStages) {
    struct Row {
        bool a, o, t;
        sc::ConflictType expected;
    };
    // All eight combinations of the three stages are listed. Those with an ancestor, and the one
    // with both sides but no ancestor, have a named type; the other three give Unclassified, which
    // carries the flags along, so a lone ours stage becomes {false, true, false}.
    const std::vector<Row> rows = {
        {true, true, true, sc::conflict_type::ModifyModify{}},
        {true, true, false, sc::conflict_type::ModifyDelete{}},
        {true, false, true, sc::conflict_type::DeleteModify{}},
        {true, false, false, sc::conflict_type::DeleteDelete{}},
        {false, true, true, sc::conflict_type::AddAdd{}},
        {false, true, false, sc::conflict_type::Unclassified{false, true, false}},
        {false, false, true, sc::conflict_type::Unclassified{false, false, true}},
        {false, false, false, sc::conflict_type::Unclassified{false, false, false}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(git_logic::sequencer::conflict_type_from_stages(r.a, r.o, r.t), r.expected)
            << r.a << r.o << r.t;
}

}  // namespace

namespace {

// Both sides move a submodule to different commits: a conflict without text to merge.
TEST(ConflictExtraction, SubmoduleConflictIsMarkedAndNotMerged) {
    TempRepo sub;
    const auto s1 = sub.commit_file("s.txt", "1\n", "s1");
    // Diverged commits: git cannot settle the conflict by fast-forwarding the submodule.
    const auto s2 = sub.commit_file("s.txt", "2\n", "s2");
    // Going back to s1 before the next commit makes s3 a sibling of s2 and not its descendant.
    sub.git({"checkout", "-q", "-b", "other", s1});
    const auto s3 = sub.commit_file("s.txt", "3\n", "s3");
    TempRepo repo;
    repo.commit_file("a.txt", "a\n", "first");
    repo.add_submodule(sub.path(), "sub");
    // Checks out a commit inside the submodule and then stages "sub" in the outer repository,
    // which records that commit's id. The checkout has to come first, since git add records
    // whatever the submodule has checked out.
    auto move_sub = [&](const std::string& to, const std::string& message) {
        test_support::git_in(repo.path() / "sub", {"checkout", "-q", to});
        repo.git({"add", "sub"});
        return repo.commit_all(message);
    };
    const auto base = move_sub(s1, "sub at s1");
    repo.branch("feature");
    const auto ours = move_sub(s2, "sub at s2");
    repo.checkout("feature");
    // Switching branches in the outer repository leaves the submodule's own checkout at s2. This
    // brings it back to s1, the commit that feature records.
    test_support::git_in(repo.path(), {"submodule", "update", "-q"});
    const auto theirs = move_sub(s3, "sub at s3");
    repo.checkout("main");

    const auto records = replay_conflicts(repo, theirs, ours);
    const auto* r = find(records, "sub");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->file.is_submodule);
    const auto& c = std::get<sc::conflict_status::Conflicted>(r->file.conflict_status);
    EXPECT_EQ(c.conflict_type, sc::ConflictType{sc::conflict_type::ModifyModify{}});
    // A submodule has no text to show, so its conflict is given as binary and without merged
    // content.
    EXPECT_TRUE(std::holds_alternative<sc::conflict_content_type::Binary>(c.content_type));
    EXPECT_FALSE(r->merged_content.has_value());
    // For a submodule the three ids are commits of the inner repository and not blobs.
    EXPECT_EQ(r->ours_id, std::optional(oid(s2)));
    EXPECT_EQ(r->theirs_id, std::optional(oid(s3)));
    EXPECT_EQ(r->ancestor_id, std::optional(oid(s1)));
    EXPECT_EQ(git_merge_tree(repo, base, ours, theirs).conflicted, (std::set<std::string>{"sub"}));
}

}  // namespace

namespace {

// A side's blob that is there but cannot be read is the replay's error, naming the object, never
// a side of unknown size: the merge itself reads only the conflicted file, so only the sizes of
// the file list ever open this one.
TEST(ConflictExtraction, AnUnreadableSideOfAPlainFileFailsNamingIt) {
    TempRepo repo;
    repo.write_file("a.txt", numbered(6, "a"));
    repo.write_file("b.txt", numbered(40, "only in this file"));
    repo.commit_all("base");
    repo.branch("feature");
    repo.write_file("a.txt", with_line(numbered(6, "a"), 2, "ours two"));
    const std::string ours = repo.commit_all("ours");
    repo.checkout("feature");
    repo.write_file("a.txt", with_line(numbered(6, "a"), 2, "theirs two"));
    // Ours leaves b.txt as it was in the base, so the merge can take theirs by comparing ids,
    // without opening the contents. The edit in a.txt is what makes the replay stop.
    repo.write_file("b.txt", with_line(numbered(40, "only in this file"), 7, "theirs seven"));
    const std::string theirs = repo.commit_all("theirs");
    const auto records = replay_conflicts(repo, theirs, ours);
    const ConflictFileRecord* plain = find(records, "b.txt");
    ASSERT_NE(plain, nullptr);
    // The first replay runs on the intact repository and shows that b.txt is reported with its
    // size. The later failure can then come only from the damaged object.
    EXPECT_EQ(plain->file.before_size_bytes, numbered(40, "only in this file").size());

    const std::string blob = repo.rev_parse(ours + ":b.txt");
    // A loose object lies in a folder named by the first two hex digits of its id, in a file named
    // by the rest.
    const auto object = repo.git_dir() / "objects" / blob.substr(0, 2) / blob.substr(2);
    // git writes loose objects read-only, so the owner needs write permission before the file can
    // be cut.
    std::filesystem::permissions(object, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    // Cutting the file leaves the object present with its compressed data incomplete, which is a
    // different case from a missing object.
    std::filesystem::resize_file(object, 20);

    // A new handle and a new cache are used so that nothing read by the first replay can answer
    // for the damaged blob.
    auto handle = open_repo(repo.path());
    git_logic::history::CommitCache cache;
    auto result = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), theirs),
                                                                record(handle.get(), ours), cache);
    ASSERT_FALSE(result.has_value()) << "a side of b.txt cannot be read, yet the replay answered";
    EXPECT_NE(result.error().display().find(blob), std::string::npos) << result.error().display();
}

}  // namespace
