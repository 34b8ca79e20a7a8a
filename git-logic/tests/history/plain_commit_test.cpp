// The walk's own reading of commits (plain_commit.hpp, whole_commits.hpp) against libgit2's parse
// and the lenient reading it stands in for, and against git log: a table of commits written by
// hand, packed (the walk reads packed commits itself), each row the record libgit2's path makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "../read_ops_test_util.hpp"
#include "git_logic/history/cached_commit_record.hpp"
#include "git_logic/history/history_page.hpp"
#include "git_logic/history/lenient_commit.hpp"
#include "git_logic/history/plain_commit.hpp"
#include "git_logic/objects/whole_commits.hpp"
#include "shared_contracts/timestamp.hpp"

using namespace git_logic::history;
using namespace read_ops_test;
using shared_contracts::CachedCommit;
using shared_contracts::ObjectId;
using test_support::TempRepo;

namespace {

// Git ends its output with a newline; an id spliced into a raw header with that newline still on
// it would end the line early and change the commit being built.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Stores the bytes as a commit object and returns its id. `--literally` skips git's format checks,
// which would refuse shapes such as the one with no author. A failed write is recorded by EXPECT
// and the run goes on with whatever git printed.
std::string written(const TempRepo& repo, const std::string& raw) {
    const auto r = repo.git_result({"hash-object", "-t", "commit", "--literally", "-w", "--stdin"}, raw);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return trimmed(r.out);
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced again
// and the loop ends. The text is handled by length, so a NUL inside it survives.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for a negative char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The name is also the key under which write_shapes files the commit's id, so names must be
// unique: a second shape of the same name would replace the first one's id, and both would then be
// checked against one commit.
struct Shape {
    const char* name;
    std::string raw;         // {tree}, {parent}, {TREE} (upper case), {other} (another commit) replaced
    bool plain;              // read by the walk itself; else left to libgit2 or the lenient reading
    // False skips the comparison with git's output alone; the row must still equal the record of
    // libgit2's path.
    bool git_agrees = true;  // git log prints the same fields
};

// Author and committer differ in name, e-mail, time and zone, so a reading that swaps the two
// cannot pass.
const std::string kAuthor = "author A U Thor <author@x.example> 1700000100 +0100\n";
const std::string kCommitter = "committer C O Mitter <committer@x.example> 1700000200 -0730\n";
// Ends after the committer line, without the blank line that starts the message, so a shape can
// append further headers first. Used bare, it is the shape with no message separator.
const std::string kHead = "tree {tree}\nparent {parent}\n" + kAuthor + kCommitter;

// The order of the table is the order of the history: write_shapes makes each shape the parent of
// the next. The table is built at the first call, when the constants above are already
// initialised.
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> table = {
        {"subject and body", kHead + "\nsubject\n\nbody line\n\nsecond paragraph\n", true},
        {"subject only", kHead + "\nsubject\n", true},
        {"no final newline", kHead + "\nsubject", true},
        {"a subject of two lines", kHead + "\nline one\nline two\n\nbody\n", true},
        {"runs of blanks in the subject", kHead + "\n  lead  \t tab  \n", true},
        {"CRLF lines", kHead + "\nsubject\r\n\r\nbody\r\n", true},
        {"a line of blanks after the subject", kHead + "\nsubject\n \t \nbody\n", true},
        {"blank lines before the subject", kHead + "\n\n\nsubject\n", true},
        {"an empty message", kHead + "\n", true},
        {"a body of blanks only", kHead + "\nsubject\n\n  \n\n", true},
        {"a gpgsig header",
         kHead + "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n\nsigned\n",
         true},
        {"a mergetag header",
         "tree {tree}\nparent {parent}\nparent {other}\n" + kAuthor + kCommitter +
             "mergetag object {other}\n type commit\n tag v1\n tagger T <t@x.example> 1700000000 +0000\n \n tag "
             "message\n\nmerge with a tag\n",
         true},
        {"a merge", "tree {tree}\nparent {parent}\nparent {other}\n" + kAuthor + kCommitter + "\nmerge\n", true},
        {"an extra header", kHead + "x-tool made-by-hand\n\nextra header\n", true},
        {"latin-1 declared",
         "tree {tree}\nparent {parent}\nauthor J\xe9r\xf4me <j@x.example> 1700000100 +0000\n" + kCommitter +
             "encoding ISO-8859-1\n\ncaf\xe9 cr\xe8me\n\nna\xefve body\n",
         true},
        // git decodes valid UTF-8 from the declared encoding all the same; the engine keeps it.
        {"UTF-8 with an encoding header", kHead + "encoding ISO-8859-1\n\ncaf\xc3\xa9\n", true, false},
        {"UTF-8 names", "tree {tree}\nparent {parent}\nauthor \xc3\x89lodie \xe2\x9c\x93 <e@x.example> 1700000100 +0000\n" +
                            kCommitter + "\n\xe6\x97\xa5\xe6\x9c\xac\n",
         true},
        {"bytes that are not UTF-8, none declared", kHead + "\nbad \xff\xfe bytes\n\nbody \xc3\n", true, false},
        {"an encoding iconv does not know", kHead + "encoding x-no-such-charset\n\nbad \xff bytes\n", true, false},
        {"a null parent",
         "tree {tree}\nparent {parent}\nparent 0000000000000000000000000000000000000000\n" + kAuthor + kCommitter +
             "\nnull parent\n",
         true, false},
        {"blanks around the name and e-mail",
         "tree {tree}\nparent {parent}\nauthor   Spaced  Name \t<  spaced@x.example >  1700000100 +0000\n" + kCommitter +
             "\nspaced\n",
         false, false},
        {"blanks inside the name", "tree {tree}\nparent {parent}\nauthor  Two  Spaces  <s@x.example> 1700000100 +0000\n" +
                                       kCommitter + "\nspaces\n",
         true, false},  // git keeps the second blank after "author" in the name, libgit2 trims it
        {"an empty name and e-mail", "tree {tree}\nparent {parent}\nauthor <> 1700000100 +0000\n" + kCommitter + "\nempty\n",
         true},
        {"a large time", "tree {tree}\nparent {parent}\n" + kAuthor + "committer C <c@x.example> 99999999999 +1400\n\nlate\n",
         true},
        {"a NUL in the message", kHead + "\nbefore" + std::string(1, '\0') + "after\n", false, false},
        {"no author", "tree {tree}\nparent {parent}\n" + kCommitter + "\nno author\n", false, false},
        {"two authors", "tree {tree}\nparent {parent}\n" + kAuthor + kAuthor + kCommitter + "\ntwo authors\n", false},
        {"a second committer", kHead + kCommitter + "\ntwo committers\n", false},
        {"a tree id in upper case", "tree {TREE}\nparent {parent}\n" + kAuthor + kCommitter + "\nupper\n", false, false},
        {"no message separator", kHead, false, false},
        {"no time", "tree {tree}\nparent {parent}\n" + kAuthor + "committer C <c@x.example>\n\nno time\n", false, false},
        {"a bad time", "tree {tree}\nparent {parent}\n" + kAuthor + "committer C <c@x.example> soon +0000\n\nbad\n", false,
         false},
        {"no zone", "tree {tree}\nparent {parent}\n" + kAuthor + "committer C <c@x.example> 1700000200\n\nno zone\n", false,
         false},
        {"a '<' in the name", "tree {tree}\nparent {parent}\nauthor A<B <a@x.example> 1700000100 +0000\n" + kCommitter +
                                  "\nangle\n",
         false, false},
        {"a newline in the author",
         "tree {tree}\nparent {parent}\nauthor A\nB <a@x.example> 1700000100 +0000\n" + kCommitter + "\nsplit\n", false,
         false},
    };
    return table;
}

// Returned untrimmed, because final newlines belong to the commit: "subject" and "subject\n" are
// different shapes here.
std::string raw_commit(const TempRepo& repo, const std::string& id) {
    const auto r = repo.git_result({"cat-file", "commit", id});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// What libgit2's path makes of `id`: its parse, or the lenient reading where it cannot parse.
CachedCommit libgit2_record(git_repository* repository, const std::string& id) {
    const git_oid raw = oid(id).to_git_oid();
    git_commit* commit = nullptr;
    // A failed lookup is an expected outcome for the shapes libgit2 refuses, so it selects the
    // lenient reading and is not reported as a failure.
    if (git_commit_lookup(&commit, repository, &raw) == 0) {
        // Owns the looked-up commit until the record has been built from it, then releases it on
        // return.
        const git_logic::repository::CommitHandle handle(commit);
        return build_cached_commit(oid(id), commit);
    }
    // The refused lookup leaves its message in libgit2's error state; it is cleared so that a
    // later failure does not appear with this text.
    git_error_clear();
    auto lenient = read_lenient_commit(repository, oid(id));
    EXPECT_TRUE(lenient) << id;
    // If the lenient reading fails too, the empty record keeps the caller running, and the EXPECT
    // above has already failed the test.
    return lenient ? *lenient->record : CachedCommit{};
}

// The commits of the table, one after another on a base commit, their ids by shape name.
std::map<std::string, std::string> write_shapes(const TempRepo& repo, std::string& tip) {
    const std::string base = repo.commit_file("a.txt", "1\n", "base");
    const std::string other = repo.commit_file("b.txt", "2\n", "other");
    // Takes the branch back to the base, so `other` is a side commit, joined to the chain just by
    // the shapes that name it as second parent.
    repo.git({"reset", "--hard", base});
    // Every shape shares the base's tree, so the commits differ in their headers and messages, not
    // in content.
    const std::string tree = trimmed(repo.git({"rev-parse", base + "^{tree}"}));
    std::map<std::string, std::string> ids;
    std::string parent = base;
    for (const auto& shape : shapes()) {
        std::string raw = replaced(shape.raw, "{tree}", tree);
        // The search is case-sensitive, so replacing {tree} has left {TREE} alone.
        raw = replaced(raw, "{TREE}", upper(tree));
        raw = replaced(raw, "{parent}", parent);
        raw = replaced(raw, "{other}", other);
        // The new id becomes the next shape's parent. The tip therefore reaches every shape, but
        // only if the walk can pass through each malformed one. It also keeps ids distinct, since
        // each commit names a different first parent.
        parent = ids[shape.name] = written(repo, raw);
    }
    tip = parent;
    // hash-object moves no ref, so the chain gets one here, and `other` gets its own after the
    // reset took the branch away from it.
    repo.git({"update-ref", "refs/heads/shapes", tip});
    repo.git({"update-ref", "refs/heads/other", other});
    return ids;
}

}  // namespace

// Checks the plain parse from both sides: a shape marked plain must be parsed, with libgit2's
// record and time, and any other must be declined, so reading too much fails as surely as reading
// too little.
TEST(PlainCommits, ParsedAsLibgit2ParsesThemOrLeftToIt) {
    TempRepo repo;
    std::string tip;
    const auto ids = write_shapes(repo, tip);
    auto handle = open_libgit2(repo);
    for (const auto& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const std::string& id = ids.at(shape.name);
        const std::string bytes = raw_commit(repo, id);
        const auto plain = parse_plain_commit(oid(id), bytes);
        ASSERT_EQ(plain.has_value(), shape.plain);
        // A declined shape has no record to compare here; the packed page test below checks the
        // row it ends up as.
        if (!plain) continue;
        EXPECT_EQ(*plain->record, libgit2_record(handle.get(), id));
        const git_oid raw = oid(id).to_git_oid();
        git_commit* commit = nullptr;
        // libgit2_record falls back to the lenient reading without saying so; this lookup proves
        // that libgit2 itself parses each shape the plain parse accepts.
        ASSERT_EQ(git_commit_lookup(&commit, handle.get(), &raw), 0);
        const git_logic::repository::CommitHandle owned(commit);
        // The time is compared in raw seconds, the committer's and not the author's: 1700000200
        // for the usual header, and 99999999999 for the large one, which does not fit in 32 bits.
        EXPECT_EQ(plain->time, git_commit_time(commit));
    }
}

TEST(PlainCommits, PackedHistoryPageHasTheRecordsOfLibgit2sPathAndGitLogsFields) {
    TempRepo repo;
    std::string tip;
    const auto ids = write_shapes(repo, tip);
    // Every object in one pack, stored whole (no deltas): the walk reads the commits itself.
    // Listed, not walked: git's walk stops at the null parent.
    const auto all = repo.git_result({"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"});
    ASSERT_EQ(all.exit_code, 0) << all.err;
    // The ids go in on standard input. A window of 0 turns off the search for deltas, and the last
    // argument is a prefix to which git adds the pack's hash and the file endings.
    const auto pack = repo.git_result({"pack-objects", "-q", "--window=0", ".git/objects/pack/pack"}, all.out);
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    // Removes the loose copies, which could otherwise answer a read in place of the pack.
    ASSERT_EQ(repo.git_result({"prune-packed"}).exit_code, 0);
    // The first nine characters are exactly "0 objects"; ten loose objects would give "10 object"
    // and fail.
    ASSERT_EQ(trimmed(repo.git({"count-objects"})).substr(0, 9), "0 objects");
    auto handle = open_libgit2(repo);
    git_logic::objects::WholeCommitReader reader(handle.get());
    for (const auto& [name, id] : ids) {
        SCOPED_TRACE(name);
        // Shapes the plain parse declines must be read as well: the reader hands over bytes, and
        // judging them is left to the parse.
        const auto read = reader.read(oid(id).to_git_oid());
        ASSERT_TRUE(read) << "read from the pack";
        EXPECT_EQ(std::string(*read), raw_commit(repo, id));
    }

    CommitCache cache;
    // The limit is far above the number of commits, so the whole history comes in one page. The
    // cache starts empty, so no row can come from an earlier reading.
    const auto page = get_commit_history_page(handle.get(), cache, oid(tip), 500, std::nullopt);
    ASSERT_TRUE(page) << page.error().display();
    std::map<std::string, CachedCommit> rows;
    for (const auto& row : page->hydrated_commits) rows[row.id.to_hex()] = row;
    // `other` is reached through the second parent of the merge shapes. The null parent must add
    // no row, or the count would be one too high.
    EXPECT_EQ(rows.size(), ids.size() + 2) << "every shape, the base and the other parent";

    for (const auto& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const std::string& id = ids.at(shape.name);
        ASSERT_TRUE(rows.contains(id));
        const CachedCommit& row = rows.at(id);
        EXPECT_EQ(row, libgit2_record(handle.get(), id));
        if (!shape.git_agrees) continue;
        std::string parents;
        // Joined by single blanks as %P prints them, so a merge gives "first second" and a lone
        // parent has no blank.
        for (const auto& p : row.parent_oids) parents += (parents.empty() ? "" : " ") + p.to_hex();
        // git's fields: subject, author, committer, committer time, parents, tree.
        std::vector<std::string> theirs;
        // Byte 1 separates the fields because no field in the table contains it, while blanks and
        // tabs do occur. The tree comes last and is not empty, which matters because getline drops
        // an empty last field; an empty subject at the front still counts.
        const auto shown = repo.git_result(
            {"show", "-s", "--format=%s%x01%an%x01%ae%x01%cn%x01%ce%x01%ct%x01%P%x01%T", id});
        ASSERT_EQ(shown.exit_code, 0) << shown.err;
        std::istringstream fields(trimmed(shown.out));
        for (std::string field; std::getline(fields, field, '\x01');) theirs.push_back(field);
        // Stops before the indexing below if a field is missing.
        ASSERT_EQ(theirs.size(), 8u) << shown.out;
        EXPECT_EQ((std::vector<std::string>{row.title, row.author.name, row.author.email, row.committer.name,
                                            row.committer.email, parents, row.tree_id.to_hex()}),
                  (std::vector<std::string>{theirs[0], theirs[1], theirs[2], theirs[3], theirs[4], theirs[6], theirs[7]}));
        // Field 5, left out of the comparison above, is the committer time; it is compared as a
        // timestamp, parsed with stoll so that 99999999999 fits.
        EXPECT_EQ(row.timestamp, shared_contracts::utc_from_unix_seconds(std::stoll(theirs[5])));
    }
}

// A packed commit whose compressed bytes are damaged is not read by the walk itself: it goes to
// the object store, which refuses it, and the history breaks there as git log's does.
TEST(PlainCommits, ADamagedPackedCommitBreaksTheHistoryAsGitLogDoes) {
    TempRepo repo;
    const std::string first = repo.commit_file("a.txt", "1\n", "first");
    const std::string damaged = repo.commit_file("a.txt", "2\n", "the commit to damage, with a longer message\n\nand a body");
    const std::string tip = repo.commit_file("a.txt", "3\n", "tip");
    const auto all = repo.git_result({"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"});
    const auto pack = repo.git_result({"pack-objects", "-q", "--window=0", ".git/objects/pack/pack"}, all.out);
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    // With the loose copy left in place, the damaged commit could still be read from it.
    ASSERT_EQ(repo.git_result({"prune-packed"}).exit_code, 0);
    // pack-objects prints the hash that it put in the names of the pack and its index.
    const std::string name = trimmed(pack.out);
    const std::filesystem::path pack_path = repo.git_dir() / "objects" / "pack" / ("pack-" + name + ".pack");
    const std::filesystem::path index_path = repo.git_dir() / "objects" / "pack" / ("pack-" + name + ".idx");

    // The entry's offset, from git's own reading of the index; a byte inside its zlib stream flipped.
    std::uint64_t offset = 0;
    {
        std::ifstream index(index_path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(index)), {});
        // show-index reads the index from standard input and prints one line per object, the
        // offset first and then the id, so stoull stops at the blank after the offset.
        std::istringstream lines(repo.git_result({"show-index"}, bytes).out);
        for (std::string line; std::getline(lines, line);)
            if (line.find(damaged) != std::string::npos) offset = std::stoull(line);
    }
    // Zero means the id was not listed; it cannot be a real offset, since a pack begins with its
    // own 12-byte header.
    ASSERT_NE(offset, 0u);
    // Git writes packs read-only, and the stream below must open this one for writing.
    std::filesystem::permissions(pack_path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    {
        std::fstream file(pack_path, std::ios::in | std::ios::out | std::ios::binary);
        // A commit of 16 to 2047 bytes has a two-byte entry header, followed by zlib's own two
        // bytes, so byte 12 of the entry lies in the compressed data and the entry's type and size
        // stay intact.
        file.seekg(static_cast<std::streamoff>(offset + 12));
        char byte = 0;
        file.read(&byte, 1);
        // The read moved the position on by one, and a file stream needs a seek between reading
        // and writing.
        file.seekp(static_cast<std::streamoff>(offset + 12));
        // XOR with a non-zero value changes the byte whatever it was.
        byte = static_cast<char>(byte ^ 0x5a);
        file.write(&byte, 1);
    }
    const auto log = repo.git_result({"log", "--format=%H", tip});
    // Confirms that git itself fails on the damage, which is the behaviour the page is held to
    // below.
    ASSERT_NE(log.exit_code, 0) << "git log reads the damaged commit: " << log.out;

    auto handle = open_libgit2(repo);
    git_logic::objects::WholeCommitReader reader(handle.get());
    // The neighbours in the same pack still read: one damaged entry costs that commit alone, not
    // the pack.
    EXPECT_TRUE(reader.read(oid(tip).to_git_oid()));
    EXPECT_TRUE(reader.read(oid(first).to_git_oid()));
    EXPECT_FALSE(reader.read(oid(damaged).to_git_oid()));

    // The tip is handed out once its parent is read: the first page fails, with zlib's word
    // (libgit2's pack reader refusing the stream), as git log fails before its first line.
    CommitCache cache;
    const auto page = get_commit_history_page(handle.get(), cache, oid(tip), 50, std::nullopt);
    ASSERT_FALSE(page) << "the history breaks at the damaged commit";
    // Looking for zlib's word ties the failure to the damaged stream; an error with some other
    // cause would not pass.
    EXPECT_NE(page.error().display().find("Zlib"), std::string::npos) << page.error().display();
}
