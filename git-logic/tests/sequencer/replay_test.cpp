// Replaying commits in memory, checked against git cherry-pick on a twin copy of the repository.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/history/commit_cache.hpp"
#include "git_logic/sequencer/replay.hpp"

namespace {

using namespace write_ops_test;
using git_logic::sequencer::RebaseOutcome;
namespace outcome = git_logic::sequencer::rebase_outcome;
using test_support::TempRepo;

std::string lines(int from, int to, std::string_view tag = "line") {
    std::string s;
    for (int i = from; i <= to; ++i) s += std::string(tag) + " " + std::to_string(i) + "\n";
    return s;
}

// Walks the text newline by newline and rebuilds it, putting `with` in place of line n, counted
// from 1. For example replace_line(lines(1, 20), 18, "main edit") leaves 19 lines as they were. An
// n beyond the last line returns the text unchanged. The text has to end in a newline: without
// one, nl would be npos, nl + 1 would wrap to 0 and the walk would start again from the top.
std::string replace_line(const std::string& text, int n, std::string_view with) {
    std::string out;
    int i = 1;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        const std::string line = text.substr(pos, nl - pos);
        out += (i == n ? std::string(with) : line) + "\n";
        pos = nl + 1;
        ++i;
    }
    return out;
}

// The commit to replay and the parent to replay it onto, plus git's options for the reference pick.
struct Scenario {
    // Hex id of the commit to replay. The cases build it on another line of history than
    // new_parent, or directly below it, so that the replay has to make a new commit or find that
    // nothing is left.
    std::string commit;
    std::string new_parent;
    // Goes between "cherry-pick" and the commit id in the twin only; the in-memory replay gets no
    // options. A scenario that needs one, such as a merge commit with {"-m", "1"}, would otherwise
    // be turned down by git and leave nothing to compare with.
    std::vector<std::string> pick_options;
};

// The builder gets an empty repository, commits the history into it and returns the ids. Histories
// are built inside the test body rather than stored in the table, so each case works on a
// repository of its own.
struct ReplayCase {
    const char* name;
    std::function<Scenario(const TempRepo&)> build;
};
// Test output names the case rather than dumping its bytes.
void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

// main: base with a.txt (20 lines), b.txt and docs/c.txt.
std::string make_base(const TempRepo& repo) {
    // The files are long enough that edits near the top and near the bottom fall into separate
    // hunks. A builder that needs another file in the base writes it before calling make_base, as
    // commit_all then takes it into the same commit.
    repo.write_file("a.txt", lines(1, 20));
    repo.write_file("b.txt", lines(1, 30, "bee"));
    repo.write_file("docs/c.txt", "c\n");
    return repo.commit_all("base");
}

// Each case here must end in a new commit, both in the replay and in git; histories that end empty
// or in a conflict have tests of their own further down. MergeCommitKeepsItsSecondParent picks its
// case by position, index 4, so a new entry belongs after the merge case or that index has to
// change with it.
const std::vector<ReplayCase> kCommittedCases = {
    {"clean change onto a diverged base",
     [](const TempRepo& repo) {
         // The two sides touch different files: the new base changes a.txt, the commit docs/c.txt.
         // The expected tree takes a.txt from the new base and docs/c.txt from the commit, with no
         // merge of file contents.
         const auto base = make_base(repo);
         repo.branch("feature");
         const auto main_tip = repo.commit_file("a.txt", replace_line(lines(1, 20), 18, "main edit"), "main edit");
         repo.checkout("feature");
         const auto pick = repo.commit_file("docs/c.txt", "c changed\n", "feature edit");
         (void)base;
         return Scenario{pick, main_tip, {}};
     }},
    {"file changed by both sides in different places is merged",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.branch("feature");
         const auto main_tip = repo.commit_file("a.txt", replace_line(lines(1, 20), 18, "main edit"), "main edit");
         repo.checkout("feature");
         const auto pick = repo.commit_file("a.txt", replace_line(lines(1, 20), 2, "feature edit"), "feature edit");
         return Scenario{pick, main_tip, {}};
     }},
    {"rename of a file the new base modified",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.branch("feature");
         const auto main_tip = repo.commit_file("b.txt", replace_line(lines(1, 30, "bee"), 29, "main"), "main edit");
         repo.checkout("feature");
         repo.remove_file("b.txt");
         repo.write_file("moved/b2.txt", lines(1, 30, "bee"));
         const auto pick = repo.commit_all("rename b");
         return Scenario{pick, main_tip, {}};
     }},
    {"root commit keeps the files of the new base",
     [](const TempRepo& repo) {
         make_base(repo);
         const auto main_tip = repo.commit_file("a.txt", replace_line(lines(1, 20), 5, "main"), "main edit");
         // An orphan checkout starts a branch without a parent but keeps the index and the work
         // tree. The index is emptied and the files are deleted from disk so that the root commit
         // holds root.txt alone.
         repo.git({"checkout", "-q", "--orphan", "other"});
         repo.git({"rm", "-rq", "--cached", "."});
         for (const char* f : {"a.txt", "b.txt", "docs/c.txt"}) repo.remove_file(f);
         repo.remove_file("docs");
         // With no parent to compare against, the commit counts as adding root.txt to an empty
         // tree. Replayed onto main_tip it therefore deletes nothing: a.txt, b.txt and docs/c.txt
         // stay beside the new file.
         const auto pick = repo.commit_file("root.txt", "root\n", "root of other");
         return Scenario{pick, main_tip, {}};
     }},
    {"merge commit replayed against its first parent",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.branch("side");
         repo.branch("feature");
         const auto main_tip = repo.commit_file("a.txt", replace_line(lines(1, 20), 19, "main"), "main edit");
         repo.checkout("side");
         repo.commit_file("side.txt", "side\n", "side work");
         repo.checkout("feature");
         repo.commit_file("feat.txt", "feat\n", "feature work");
         // Against its first parent, the tip of feature, the merge brings in side.txt only. The
         // replayed tree is thus main_tip's files plus side.txt; feat.txt is already in the first
         // parent, so it is not part of the change and does not appear in the result.
         const auto merge = repo.merge("side", "merge side");
         return Scenario{merge, main_tip, {"-m", "1"}};
     }},
    {"new parent with the old parent's tree keeps the commit's tree",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.branch("feature");
         // An empty commit has a new id but the tree of base, which is also the tree of the picked
         // commit's parent. With equal trees on both parents the result has to be exactly the
         // picked commit's own tree.
         const auto same_tree = repo.commit_empty("empty on main");
         repo.checkout("feature");
         const auto pick = repo.commit_file("b.txt", "new b\n", "feature edit");
         return Scenario{pick, same_tree, {"--allow-empty"}};
     }},
    {"last file of a directory deleted onto a diverged base",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.branch("feature");
         const auto main_tip = repo.commit_file("a.txt", replace_line(lines(1, 20), 18, "main edit"), "main edit");
         repo.checkout("feature");
         // docs/c.txt is the only file in docs, and git trees hold no empty directories. The
         // result must lose the docs entry altogether; an empty subtree left in its place would
         // give a different tree id from git's.
         repo.remove_file("docs/c.txt");
         const auto pick = repo.commit_all("drop docs");
         return Scenario{pick, main_tip, {}};
     }},
    {"files in new nested directories beside a changed one",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.branch("feature");
         // Both sides change the docs directory, so its tree cannot be taken whole from either
         // one. The result needs main.txt from the new base, the changed c.txt and the new
         // deep/er/new.txt from the commit, while top is a directory the new base does not have at
         // all.
         repo.write_file("docs/main.txt", "main\n");
         const auto main_tip = repo.commit_all("main adds to docs");
         repo.checkout("feature");
         repo.write_file("docs/deep/er/new.txt", "new\n");
         repo.write_file("top/x.txt", "x\n");
         repo.write_file("docs/c.txt", "c feature\n");
         const auto pick = repo.commit_all("feature adds deep files");
         return Scenario{pick, main_tip, {}};
     }},
    {"a file replaced by a directory",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.branch("feature");
         const auto main_tip = repo.commit_file("a.txt", replace_line(lines(1, 20), 18, "main edit"), "main edit");
         repo.checkout("feature");
         // The file has to go first, since a path cannot be a file and a directory at once on
         // disk. In the tree the entry b.txt turns from a blob into a subtree under the same name.
         repo.remove_file("b.txt");
         repo.write_file("b.txt/inner.txt", "inner\n");
         const auto pick = repo.commit_all("b becomes a directory");
         return Scenario{pick, main_tip, {}};
     }},
    {"executable bit and symbolic link onto a diverged base",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.branch("feature");
         const auto main_tip = repo.commit_file("a.txt", replace_line(lines(1, 20), 18, "main edit"), "main edit");
         repo.checkout("feature");
         // The content of b.txt stays the same and only its mode changes, while docs/c.txt turns
         // from a regular file into a link. A replay that compared blob ids alone would lose the
         // first of these changes.
         repo.write_file("b.txt", lines(1, 30, "bee"), true);
         repo.remove_file("docs/c.txt");
         repo.write_symlink("docs/c.txt", "../a.txt");
         const auto pick = repo.commit_all("modes");
         return Scenario{pick, main_tip, {}};
     }},
    // A tree update cannot turn a blob entry into a commit entry in place.
    {"a file replaced by a submodule commit",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.branch("feature");
         const auto main_tip = repo.commit_file("a.txt", replace_line(lines(1, 20), 18, "main edit"), "main edit");
         repo.checkout("feature");
         repo.git({"rm", "-q", "b.txt"});
         // 160000 is git's mode for a submodule entry, which stores a commit id and no content.
         // Writing the entry straight into the index avoids the need for a real submodule;
         // main_tip serves merely as an id at hand.
         repo.git({"update-index", "--add", "--cacheinfo", "160000," + main_tip + ",b.txt"});
         // Commits the index as update-index left it. There is nothing at b.txt in the work tree,
         // so staging from disk first could undo the entry.
         repo.git({"commit", "-qm", "b becomes a submodule"});
         return Scenario{repo.head(), main_tip, {}};
     }},
    {"a submodule commit replaced by a file",
     [](const TempRepo& repo) {
         const auto base = make_base(repo);
         // The submodule entry is committed before the branch is made, so both sides start out
         // with it and only the picked commit turns it into a file.
         repo.git({"update-index", "--add", "--cacheinfo", "160000," + base + ",sub"});
         repo.git({"commit", "-qm", "add submodule"});
         repo.branch("feature");
         const auto main_tip = repo.commit_file("a.txt", replace_line(lines(1, 20), 18, "main edit"), "main edit");
         repo.checkout("feature");
         // With --cached only the index entry is dropped; the file then written at the same path
         // is staged as an ordinary blob.
         repo.git({"rm", "-q", "--cached", "sub"});
         repo.write_file("sub", "now a file\n");
         const auto pick = repo.commit_all("sub becomes a file");
         return Scenario{pick, main_tip, {}};
     }},
    // Both sides delete an empty file and the new base adds another one: an empty file is no
    // rename, so nothing is renamed and deleted at once.
    {"an empty file deleted on both sides beside a new empty file",
     [](const TempRepo& repo) {
         // Written before make_base so that the empty file is part of the base commit both sides
         // start from. In the result e1.txt is gone, aa-new-empty.txt is there and docs/c.txt has
         // the commit's content.
         repo.write_file("e1.txt", "");
         make_base(repo);
         repo.branch("feature");
         repo.remove_file("e1.txt");
         repo.write_file("aa-new-empty.txt", "");
         const auto main_tip = repo.commit_all("drop e1, add an empty file");
         repo.checkout("feature");
         repo.remove_file("e1.txt");
         repo.write_file("docs/c.txt", "c feature\n");
         const auto pick = repo.commit_all("drop e1 too");
         return Scenario{pick, main_tip, {}};
     }},
    // git takes the changed content and the changed mode of a file that only one side changed
    // each of, binary or not.
    {"binary file changed in content by the commit and in mode by the new base",
     [](const TempRepo& repo) {
         // The length is passed because the text begins with a zero byte, and a string built from
         // the bare literal would end there, empty. Ten counts the nine bytes written out plus the
         // literal's closing zero. The zero bytes make git treat the file as binary, so its
         // contents cannot be merged line by line.
         repo.write_file("bin.dat", std::string("\0\1binary\0", 10));
         make_base(repo);
         repo.branch("feature");
         repo.write_file("bin.dat", std::string("\0\1binary\0", 10), true);
         const auto main_tip = repo.commit_all("bin.dat executable");
         repo.checkout("feature");
         // Written without the executable flag, so on this side only the content differs from the
         // base. The merged file has to combine the new content with the executable mode from the
         // new base.
         repo.write_file("bin.dat", std::string("\0\2changed\0", 11));
         const auto pick = repo.commit_all("bin.dat content");
         return Scenario{pick, main_tip, {}};
     }},
    {"binary file changed in mode by the commit and in content by the new base",
     [](const TempRepo& repo) {
         repo.write_file("bin.dat", std::string("\0\1binary\0", 10), true);
         make_base(repo);
         repo.branch("feature");
         // The flag is passed again so that this side keeps the base's executable mode and changes
         // nothing but the content. The commit then clears the mode on the old content, and the
         // result is the new content without the executable bit.
         repo.write_file("bin.dat", std::string("\0\2changed\0", 11), true);
         const auto main_tip = repo.commit_all("bin.dat content");
         repo.checkout("feature");
         repo.write_file("bin.dat", std::string("\0\1binary\0", 10), false);
         const auto pick = repo.commit_all("bin.dat not executable");
         return Scenario{pick, main_tip, {}};
     }},
    {"a commit that was empty to begin with stays empty",
     [](const TempRepo& repo) {
         make_base(repo);
         repo.branch("feature");
         const auto main_tip = repo.commit_file("a.txt", replace_line(lines(1, 20), 18, "main edit"), "main edit");
         repo.checkout("feature");
         // This commit has its parent's tree from the start, and the replay is expected to keep it
         // as a commit. That differs from a commit whose change the new parent already holds,
         // which EmptyOutcomes expects to be skipped. By default git stops at such a commit too,
         // hence --allow-empty for the twin.
         const auto pick = repo.commit_empty("nothing changed here");
         return Scenario{pick, main_tip, {"--allow-empty"}};
     }},
};

class ReplayMatchesCherryPick : public ::testing::TestWithParam<ReplayCase> {};

// Replays the commit in memory in one repository, lets git cherry-pick it in the twin, then
// compares the two. The commit ids themselves are not compared, since the committer and the time
// of committing may differ; trees, parent, author and message are.
TEST_P(ReplayMatchesCherryPick, TreeParentsAuthorAndMessage) {
    TempRepo repo;
    const Scenario s = GetParam().build(repo);
    // Copied after the history is built and before the replay runs, so the twin has both commits
    // of the scenario but nothing the replay writes.
    Twin twin(repo);

    auto handle = open_repo(repo.path());
    git_logic::history::CommitCache cache;
    const auto commit = record(handle.get(), s.commit);
    const auto parent = record(handle.get(), s.new_parent);
    auto result = git_logic::sequencer::rebase_commit_in_memory(handle.get(), commit, parent, cache);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // get_if gives a null pointer for another outcome where std::get would throw, so the assertion
    // below can stop the test and print which alternative came back.
    const auto* committed = std::get_if<outcome::Committed>(&*result);
    ASSERT_NE(committed, nullptr) << "outcome index " << result->index();
    const std::string ours = committed->new_commit_id.to_hex();

    // Detached at the new parent, the pick lands on top of it and HEAD^{tree} is the reference
    // result, with no branch of the twin moving.
    twin.repo().git({"checkout", "-q", "--detach", s.new_parent});
    // For the merge case this builds cherry-pick -m 1 followed by the commit id; with no options
    // it is just cherry-pick and the id.
    std::vector<std::string> pick{"cherry-pick"};
    pick.insert(pick.end(), s.pick_options.begin(), s.pick_options.end());
    pick.push_back(s.commit);
    twin.repo().git(pick);

    // The twin's objects are the same up to the original commits, so ids and trees compare directly.
    EXPECT_EQ(repo.rev_parse(ours + "^{tree}"), twin.repo().rev_parse("HEAD^{tree}"));
    // The returned record is checked against the stored object, so a caller can go on from it, for
    // example as the parent of the next replay, without reading the commit again.
    EXPECT_EQ(committed->commit.tree_id.to_hex(), repo.rev_parse(ours + "^{tree}"));
    EXPECT_EQ(repo.rev_parse(ours + "^1"), s.new_parent);
    EXPECT_EQ(committed->commit.id, committed->new_commit_id);

    // The original author (name, e-mail, time and zone) and the message bytes survive.
    const std::string fmt = "--format=%an|%ae|%ad|%B";
    // With --date=raw the author date prints as seconds and zone offset, so a changed zone shows
    // up even where the moment is the same.
    EXPECT_EQ(repo.git({"log", "-1", "--date=raw", fmt, ours}), repo.git({"log", "-1", "--date=raw", fmt, s.commit}));
    // Neither the branch nor HEAD moved.
    EXPECT_EQ(repo.git({"for-each-ref", "--format=%(objectname)"}).find(ours), std::string::npos);
}

// gtest accepts only letters, digits and underscores in these names, so the first case runs as
// clean_change_onto_a_diverged_base. Names must also stay unique after the replacement: two that
// differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Replay, ReplayMatchesCherryPick, ::testing::ValuesIn(kCommittedCases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(Replay, MergeCommitKeepsItsSecondParent) {
    TempRepo repo;
    // Index 4 is the case "merge commit replayed against its first parent"; of the cases in the
    // table it is the one with a second parent to keep.
    const Scenario s = kCommittedCases[4].build(repo);
    auto handle = open_repo(repo.path());
    git_logic::history::CommitCache cache;
    auto result = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), s.commit),
                                                                record(handle.get(), s.new_parent), cache);
    ASSERT_TRUE(result.has_value());
    const auto& committed = std::get<outcome::Committed>(*result);
    const std::string id = committed.new_commit_id.to_hex();
    // %P prints the parent ids in order, separated by a space. The first must be the new parent
    // and the second the original tip of side: only the first parent is replaced, and the result
    // remains a merge.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%P", id}), s.new_parent + " " + repo.rev_parse(s.commit + "^2"));
    ASSERT_EQ(committed.commit.parent_oids.size(), 2u);
    EXPECT_EQ(committed.commit.parent_oids[1].to_hex(), repo.rev_parse(s.commit + "^2"));
}

// Author time zone, a first paragraph over two lines and a Latin-1 message with its encoding
// header: the replayed commit is the original one byte for byte but for parent and committer.
TEST(Replay, KeepsAuthorSignatureRawMessageAndEncoding) {
    TempRepo repo;
    make_base(repo);
    repo.branch("feature");
    const auto main_tip = repo.commit_file("a.txt", replace_line(lines(1, 20), 18, "main"), "main edit");
    repo.checkout("feature");

    // extra_config holds options for git itself, placed before the subcommand; author and message
    // are raw bytes and need not be UTF-8.
    struct MessageCase {
        const char* name;
        std::vector<std::string> extra_config;
        std::string author;
        std::string message;
    };
    const std::vector<MessageCase> cases = {
        {"multi-line first paragraph", {}, "Ann Example <ann@example.com>",
         "First line of the title\ncontinues here\n\nBody paragraph.\n"},
        {"latin-1 message and author", {"-c", "i18n.commitEncoding=ISO-8859-1"},
         "J\xf6rg M\xfcller <jm@example.com>", "Caf\xe9 cr\xe8me\n\nR\xe9sum\xe9 of the change.\n"},
    };
    // Each replayed commit becomes the new parent of the next, so the second case also runs on top
    // of a commit that the replay itself wrote.
    std::string tip = main_tip;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case adds a file of its own, f1.txt and then f2.txt, so the replays onto the
        // growing tip cannot conflict.
        repo.write_file("f" + std::to_string(++n) + ".txt", c.name);
        repo.git({"add", "-A"});
        // The -c setting has to stand before "commit", where git reads its own options. With
        // i18n.commitEncoding set, git records an encoding header in the commit, and the replay
        // has to carry it over for the message bytes to keep their meaning.
        std::vector<std::string> args = c.extra_config;
        // A fixed time with a half-hour zone offset: a replay that stamped the current time, or
        // turned the zone into UTC, would give another author line.
        args.insert(args.end(), {"commit", "-q", "--author", c.author, "--date", "1600000000 +0530", "-m", c.message});
        repo.git(args);
        const auto original = repo.head();

        auto handle = open_repo(repo.path());
        git_logic::history::CommitCache cache;
        auto result = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), original),
                                                                    record(handle.get(), tip), cache);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        const auto id = std::get<outcome::Committed>(*result).new_commit_id.to_hex();

        // Everything after the committer line of the raw object is the same bytes.
        auto after_committer = [&](const std::string& commit) {
            const std::string raw = repo.git({"cat-file", "commit", commit});
            // The search for the line end starts one past the match, because the match itself
            // begins with a newline and would otherwise be found again. What is returned runs from
            // the end of the committer line, so it covers the encoding header, if there is one,
            // the blank line and the message.
            return raw.substr(raw.find('\n', raw.find("\ncommitter ") + 1));
        };
        auto author_line = [&](const std::string& commit) {
            const std::string raw = repo.git({"cat-file", "commit", commit});
            const auto at = raw.find("\nauthor ");
            // Starts at the newline before "author" and stops short of the one that ends the line.
            // The leading newline does no harm, since both commits are cut in the same way.
            return raw.substr(at, raw.find('\n', at + 1) - at);
        };
        EXPECT_EQ(after_committer(id), after_committer(original));
        EXPECT_EQ(author_line(id), author_line(original));
        // Comparing the two commits would also succeed if git had ignored --date for the original,
        // so the expected value is checked by itself.
        EXPECT_NE(author_line(id).find("1600000000 +0530"), std::string::npos);
        EXPECT_EQ(repo.git({"log", "-1", "--format=%an|%ae|%ad|%B", id}),
                  repo.git({"log", "-1", "--format=%an|%ae|%ad|%B", original}));
        tip = id;
    }
}

// When the change is already in the new parent, the replay has to report the commit as skipped
// instead of writing an empty one. One case has the same tree on both commits, the other reaches
// the new parent's tree only through the merge.
TEST(Replay, EmptyOutcomes) {
    struct EmptyCase {
        const char* name;
        std::function<Scenario(const TempRepo&)> build;
    };
    const std::vector<EmptyCase> cases = {
        {"new parent already has the commit's tree",
         [](const TempRepo& repo) {
             make_base(repo);
             const auto pick = repo.commit_file("b.txt", "changed\n", "change b");
             // The new parent is a child of the picked commit with the same tree, so the two trees
             // can be found equal before anything is merged.
             const auto same_tree = repo.commit_empty("same tree");
             return Scenario{pick, same_tree, {}};
         }},
        {"merge result equals the new parent",
         [](const TempRepo& repo) {
             make_base(repo);
             repo.branch("feature");
             repo.write_file("b.txt", "changed\n");
             repo.write_file("a.txt", "main only\n");
             // The new base has the same b.txt as the commit and a different a.txt. The commit's
             // tree thus differs from the new parent's, and only the merged result shows that
             // nothing is left.
             const auto main_tip = repo.commit_all("main has the change and more");
             repo.checkout("feature");
             const auto pick = repo.commit_file("b.txt", "changed\n", "change b");
             return Scenario{pick, main_tip, {}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        const Scenario s = c.build(repo);
        const auto objects_before = repo.git({"count-objects", "-v"});
        auto handle = open_repo(repo.path());
        git_logic::history::CommitCache cache;
        auto result = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), s.commit),
                                                                    record(handle.get(), s.new_parent), cache);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        const auto* empty = std::get_if<outcome::Empty>(&*result);
        ASSERT_NE(empty, nullptr) << "outcome index " << result->index();
        EXPECT_EQ(empty->skipped_commit_id.to_hex(), s.commit);
        // git agrees that nothing is left to commit.
        Twin twin(repo);
        twin.repo().git({"checkout", "-q", "--detach", s.new_parent});
        // The exit code is not checked here: git stops when a pick turns out empty. What counts is
        // that HEAD still is the new parent; git's output is printed if it is not.
        const auto pick = twin.repo().git_result({"cherry-pick", s.commit});
        EXPECT_EQ(twin.repo().head(), s.new_parent) << pick.out << pick.err;
    }
}

TEST(Replay, ConflictWritesNoCommitAndMovesNothing) {
    TempRepo repo;
    make_base(repo);
    repo.branch("feature");
    const auto main_tip = repo.commit_file("a.txt", replace_line(lines(1, 20), 3, "main"), "main edit");
    repo.checkout("feature");
    const auto pick = repo.commit_file("a.txt", replace_line(lines(1, 20), 3, "feature"), "feature edit");
    // Taken before the replay and compared afterwards as a whole, so a moved, added or deleted ref
    // would show.
    const auto refs_before = repo.git({"for-each-ref"});

    auto handle = open_repo(repo.path());
    git_logic::history::CommitCache cache;
    auto result = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), pick),
                                                                record(handle.get(), main_tip), cache);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const auto* conflicted = std::get_if<outcome::Conflicted>(&*result);
    ASSERT_NE(conflicted, nullptr);
    ASSERT_EQ(conflicted->files.size(), 1u);
    EXPECT_EQ(conflicted->files[0].file.path, "a.txt");
    EXPECT_EQ(repo.git({"for-each-ref"}), refs_before);
    // No commit object beyond the four the history holds.
    const auto commits = repo.git({"cat-file", "--batch-all-objects", "--batch-check=%(objecttype)"});
    EXPECT_EQ(std::count(commits.begin(), commits.end(), 'c'), 3);  // "commit" x3 ('c' only in commit)
}

// A file and a folder of the same name meeting in the merge: git stops with a file/directory
// conflict. libgit2's merge misses the clash when a path that sorts between `d` and `d/` (d.txt,
// d-x) changed too, leaving both at stage 0; writing that index kept only the folder.
TEST(Replay, FileMeetingAFolderIsAConflictAsInGit) {
    // The cases cover both directions of the clash with both siblings. In byte order '-' is 0x2d,
    // '.' 0x2e and '/' 0x2f, so d-x and d.txt both sort after d and before d/z and keep the two
    // clashing paths from being neighbours in the index.
    struct ClashCase {
        const char* name;
        bool commit_adds_file;  // else the commit adds the folder d/z where the new base has the file d
        std::string sibling;    // changed on the new base's side
    };
    const std::vector<ClashCase> cases = {
        {"commit adds file d, base has d/z and a new d.txt", true, "d.txt"},
        {"commit adds file d, base has d/z and a changed d-x", true, "d-x"},
        {"commit adds d/z, base has file d and a new d.txt", false, "d.txt"},
        {"commit adds d/z, base has file d and a changed d-x", false, "d-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        // d-x is in the base, so writing it later on target modifies it, whereas d.txt is new
        // there. The sibling is thus tested both as a changed and as an added file.
        repo.write_file("d-x", "x\n");
        repo.write_file("keep.txt", "keep\n");
        repo.commit_all("base");
        // The branch is made at base, before the pick is committed on main, so the two commits are
        // siblings and neither has the other's d.
        repo.branch("target");
        // The commit to pick, on main.
        if (c.commit_adds_file) repo.write_file("d", "file d\n");
        else repo.write_file("d/z", "z\n");
        const auto pick = repo.commit_all("add d");
        // The new base, on target: the other kind at d and the sibling changed.
        repo.checkout("target");
        if (c.commit_adds_file) repo.write_file("d/z", "z\n");
        else repo.write_file("d", "file d\n");
        repo.write_file(c.sibling, "changed on target\n");
        const auto onto = repo.commit_all("other kind at d");

        auto handle = open_repo(repo.path());
        git_logic::history::CommitCache cache;
        auto result = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), pick),
                                                                    record(handle.get(), onto), cache);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        const auto* conflicted = std::get_if<outcome::Conflicted>(&*result);
        ASSERT_NE(conflicted, nullptr) << "outcome index " << result->index();
        // The outcome can list files with another status than conflicted, so only those with the
        // Conflicted alternative are gathered; exactly one, the file d, is expected.
        std::vector<std::string> conflicted_paths;
        for (const auto& f : conflicted->files)
            if (std::holds_alternative<shared_contracts::conflict_status::Conflicted>(f.file.conflict_status))
                conflicted_paths.push_back(f.file.path);
        EXPECT_EQ(conflicted_paths, std::vector<std::string>{"d"});

        Twin twin(repo);
        twin.repo().git({"checkout", "-q", "--detach", onto});
        const auto git_pick = twin.repo().git_result({"cherry-pick", pick});
        EXPECT_NE(git_pick.exit_code, 0);
        EXPECT_NE(git_pick.out.find("CONFLICT (file/directory)"), std::string::npos) << git_pick.out;
        // git keeps the file's side beside the folder, as "d~<side>".
        EXPECT_EQ(twin.repo().git({"diff", "--name-only", "--diff-filter=U"}).rfind("d~", 0), 0u);
    }
}

// Pairs of empty files libgit2 took for renames: a change to a deleted empty file landed in an
// unrelated new empty file, where git stops with a modify/delete conflict.
TEST(Replay, EmptyFilesAreNoRenamesAndConflictAsInGit) {
    struct EmptyCase {
        const char* name;
        std::function<Scenario(const TempRepo&)> build;
    };
    const std::vector<EmptyCase> cases = {
        {"the new base renames an empty file and adds another one; the commit fills the first",
         [](const TempRepo& repo) {
             repo.write_file("e1.txt", "");
             repo.write_file("keep.txt", "x\n");
             repo.commit_all("base");
             repo.branch("side");
             // e1.txt is gone from the new base, which has two empty files instead. Either could
             // pass for its new name as all three have the same content, so the commit's added
             // line must not follow into one of them but conflict at e1.txt.
             repo.git({"mv", "e1.txt", "zz-renamed.txt"});
             repo.write_file("aa-new-empty.txt", "");
             const auto main_tip = repo.commit_all("rename + new empty file");
             repo.checkout("side");
             const auto pick = repo.commit_file("e1.txt", "added line\n", "modify");
             return Scenario{pick, main_tip, {}};
         }},
        {"the commit moves an empty file the new base filled",
         [](const TempRepo& repo) {
             repo.write_file("e1.txt", "");
             repo.write_file("keep.txt", "x\n");
             repo.commit_all("base");
             repo.branch("side");
             const auto main_tip = repo.commit_file("e1.txt", "main line\n", "fill e1");
             repo.checkout("side");
             // The file is still empty on this side, so the move counts as deleting e1.txt and
             // adding an unrelated e2.txt. The line that the new base wrote into e1.txt then meets
             // a deletion and conflicts.
             repo.git({"mv", "e1.txt", "e2.txt"});
             repo.git({"commit", "-qm", "move e1"});
             return Scenario{repo.head(), main_tip, {}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        const Scenario s = c.build(repo);
        Twin twin(repo);
        auto handle = open_repo(repo.path());
        git_logic::history::CommitCache cache;
        auto result = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), s.commit),
                                                                    record(handle.get(), s.new_parent), cache);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        const auto* conflicted = std::get_if<outcome::Conflicted>(&*result);
        ASSERT_NE(conflicted, nullptr) << "outcome index " << result->index();
        // Joins the conflicted paths with newlines and no trailing one, the form in which git's
        // list of unmerged names is compared below.
        std::string ours;
        for (const auto& f : conflicted->files)
            if (std::holds_alternative<shared_contracts::conflict_status::Conflicted>(f.file.conflict_status))
                ours += (ours.empty() ? "" : "\n") + f.file.path;

        twin.repo().git({"checkout", "-q", "--detach", s.new_parent});
        const auto pick = twin.repo().git_result({"cherry-pick", s.commit});
        EXPECT_NE(pick.exit_code, 0);
        EXPECT_NE(pick.out.find("CONFLICT (modify/delete)"), std::string::npos) << pick.out;
        // The names themselves are compared with git's, not just their number, so a conflict
        // reported at a supposed new name would fail.
        EXPECT_EQ(ours, twin.repo().git({"diff", "--name-only", "--diff-filter=U"}));
    }
}

// A conflict whose merge also holds a file with a name that is not UTF-8: refused naming the
// file, nothing written; git stops on the conflict itself.
TEST(Replay, ConflictBesideANonUtf8NameIsRefusedNamingTheFile) {
    TempRepo repo;
    make_base(repo);
    repo.branch("feature");
    const auto main_tip = repo.commit_file("a.txt", replace_line(lines(1, 20), 3, "main"), "main edit");
    repo.checkout("feature");
    repo.write_file("a.txt", replace_line(lines(1, 20), 3, "feature"));
    // The byte \xe9 alone is é in Latin-1 but not valid UTF-8. The file is new on one side only
    // and merges cleanly; it is the conflict in a.txt beside it that makes the replay stop and
    // have to report on the merge.
    repo.write_file("caf\xe9.txt", "latin-1 name\n");
    const auto pick = repo.commit_all("feature edit and a latin-1 name");
    const auto refs_before = repo.git({"for-each-ref"});
    Twin twin(repo);

    auto handle = open_repo(repo.path());
    git_logic::history::CommitCache cache;
    auto result = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), pick),
                                                                record(handle.get(), main_tip), cache);
    // The refusal comes back as an error and not as a Conflicted outcome, so a caller does not get
    // a conflict list with a damaged name in it.
    ASSERT_FALSE(result.has_value());
    // The invalid byte appears as one U+FFFD replacement character, which keeps the message itself
    // valid UTF-8 while the file can still be recognised.
    EXPECT_EQ(result.error(), shared_contracts::BackendError::generic(
                                  "Cannot stop on this conflict: the file 'caf\uFFFD.txt' has a name that is not valid "
                                  "UTF-8; replay this commit with git"));
    EXPECT_EQ(repo.git({"for-each-ref"}), refs_before);

    twin.repo().git({"checkout", "-q", "--detach", main_tip});
    const auto git_pick = twin.repo().git_result({"cherry-pick", pick});
    EXPECT_NE(git_pick.exit_code, 0);
    // git handles the name as plain bytes, so in the twin just a.txt remains unresolved.
    EXPECT_EQ(twin.repo().git({"diff", "--name-only", "--diff-filter=U"}), "a.txt");
}

TEST(Replay, MissingFirstParentRecordFails) {
    TempRepo repo;
    make_base(repo);
    const auto second = repo.commit_file("b.txt", "x\n", "second");
    auto handle = open_repo(repo.path());
    git_logic::history::CommitCache cache;
    auto commit = record(handle.get(), second);
    // Only the record in memory is altered; the stored commit still has its real parent, base. The
    // expected failure therefore depends on the replay loading the first parent by the id in the
    // record, and the message has to name that id.
    commit.parent_oids[0] = oid("1111111111111111111111111111111111111111");
    auto result = git_logic::sequencer::rebase_commit_in_memory(handle.get(), commit, record(handle.get(), second), cache);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "An unexpected Git error occurred: Failed to load parent commit "
                                        "1111111111111111111111111111111111111111");
}

}  // namespace
