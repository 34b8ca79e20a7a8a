// Line-level staging against git: the diff the page shows is filtered to the chosen lines,
// applied to the index with `git apply --cached --recount`, and git's `write-tree` must equal
// the tree built from the same selection sent back as canonical line indexes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../diff_test_helpers.hpp"
#include "git_logic/commits/tree_from_intents.hpp"
#include "git_logic/diff/diff_file.hpp"

namespace {

using namespace git_logic;
using shared_contracts::FileModificationIntent;
using shared_contracts::LineType;
using shared_contracts::ObjectId;
using shared_contracts::StagedLineInfo;

// The id git gives a tree without entries. build() returns it for an unborn branch, where there is
// no HEAD to take a tree from.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// A rule for choosing lines that does not depend on the scenario. It is applied both to our diff
// and to git's, so it may use only what the two have in common: position, count and kind.
struct Selection {
    const char* name;
    // Chooses a changed line by its ordinal among the changed lines and its kind ('+' or '-').
    std::function<bool(std::size_t ordinal, std::size_t count, char kind)> pick;
};

// Ordinals start at 0 and run over additions and deletions together, in diff order. With five
// changed lines "alternate lines" takes 0, 2 and 4, and "last line" takes 4.
const std::vector<Selection>& selections() {
    static const std::vector<Selection> all = {
        {"every line", [](std::size_t, std::size_t, char) { return true; }},
        {"no line", [](std::size_t, std::size_t, char) { return false; }},
        {"first line", [](std::size_t i, std::size_t, char) { return i == 0; }},
        {"last line", [](std::size_t i, std::size_t n, char) { return i + 1 == n; }},
        {"alternate lines", [](std::size_t i, std::size_t, char) { return i % 2 == 0; }},
        {"additions only", [](std::size_t, std::size_t, char k) { return k == '+'; }},
        {"deletions only", [](std::size_t, std::size_t, char k) { return k == '-'; }},
    };
    return all;
}

// One file's committed and working state. Without base the file is new, and without work it is
// deleted. With old_path set, base is the content committed at that old path and path is where the
// working file now lies.
struct Scenario {
    const char* name;
    std::string path = "f.txt";
    std::optional<std::string> base;  // committed content; nullopt: not in HEAD
    std::optional<std::string> work;  // working content; nullopt: file deleted
    bool base_executable = false;
    bool work_executable = false;
    bool work_symlink = false;        // `work` is the link target
    std::optional<std::string> old_path;  // a rename from this committed path
    bool unborn = false;
};

std::string lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

// Keeps the selected lines of git's hunks; an unselected deletion stays as context and an
// unselected addition goes, together with a "\ No newline" marker that belongs to it.
std::string filter_hunks(const std::string& diff, const std::function<bool(std::size_t, char)>& selected) {
    std::string out;
    // Counts only changed lines, kept or not, in the same order as the list run() builds from our
    // diff. That is how one ordinal names the same line on both sides.
    std::size_t ordinal = 0;
    bool in_hunks = false, last_dropped = false;
    std::size_t pos = 0;
    while (pos < diff.size()) {
        std::size_t nl = diff.find('\n', pos);
        // Text after the last newline is still a line. With size 10 and pos 7, nl becomes 9, the
        // three remaining bytes are taken, and pos becomes 10, which ends the loop.
        if (nl == std::string::npos) nl = diff.size() - 1;
        const std::string line = diff.substr(pos, nl + 1 - pos);
        pos = nl + 1;
        // Everything before the first hunk is skipped, so the "---" and "+++" file headers are not
        // counted as changed lines. The caller writes its own headers.
        if (line.starts_with("@@ ")) in_hunks = true;
        if (!in_hunks) continue;
        const char kind = line[0];
        if (kind == '+' || kind == '-') {
            const bool keep = selected(ordinal++, kind);
            // Set only by an addition that was left out. A deletion clears it, because even an
            // unselected one stays in the output and must keep its marker.
            last_dropped = !keep && kind == '+';
            // An unselected deletion has its '-' replaced by a space and so becomes a context
            // line. The counts in the hunk header are not adjusted, which is why the patch is
            // later applied with --recount.
            if (keep) out += line;
            else if (kind == '-') out += " " + line.substr(1);
            continue;
        }
        // The marker describes the line just before it. After an addition that was left out it
        // would attach to the wrong line and take away that line's newline.
        if (kind == '\\') {
            if (!last_dropped) out += line;
            continue;
        }
        last_dropped = false;
        out += line;
    }
    return out;
}

// The symlink mode wins over the executable flag. The text goes into the patch header of new
// files; patches to existing files name no mode.
std::string mode_text(const Scenario& s) {
    if (s.work_symlink) return "120000";
    return s.work_executable ? "100755" : "100644";
}

class PartialStaging : public ::testing::Test {
protected:
    // Builds the repository of the scenario; returns the base tree id.
    std::string build(const test_support::TempRepo& repo, const Scenario& s) {
        if (!s.unborn) {
            // An unrelated file gives the base commit some content even when the scenario's own
            // file is new and not part of it.
            repo.write_file("other.txt", "unrelated\n");
            if (s.base) repo.write_file(s.old_path.value_or(s.path), *s.base, s.base_executable);
            repo.commit_all("base");
        }
        // The removal is made only in the working directory, after the commit, so HEAD still holds
        // the old path.
        if (s.old_path) repo.remove_file(*s.old_path);
        if (s.work) {
            if (s.work_symlink) repo.write_symlink(s.path, *s.work);
            else repo.write_file(s.path, *s.work, s.work_executable);
        } else if (s.base) {
            repo.remove_file(s.path);
        }
        if (s.unborn) {
            // mktree with empty input stores the empty tree as an object, so that run() can look
            // it up by the id returned here.
            EXPECT_EQ(repo.git_result({"mktree"}, "").exit_code, 0);
            return kEmptyTree;
        }
        return repo.rev_parse("HEAD^{tree}");
    }

    // The tree git builds from the filtered patch.
    std::string tree_from_git_apply(const test_support::TempRepo& repo, const Scenario& s, const std::string& hunks) {
        // A renamed file is handled as a new one: its old entry leaves the index and the patch
        // adds the whole file at the new path. This fits the comparison with the empty blob in
        // run().
        const bool new_file = !s.base || s.old_path.has_value();
        if (s.old_path) repo.git({"rm", "-q", "--cached", *s.old_path});
        // Without hunks an existing file needs no patch, as its index entry already equals the
        // base. A new or renamed path is not in the index yet and always goes through git apply.
        if (!hunks.empty() || new_file) {
            std::string patch = "diff --git a/" + s.path + " b/" + s.path + "\n";
            if (new_file) patch += "new file mode " + mode_text(s) + "\n--- /dev/null\n";
            else patch += "--- a/" + s.path + "\n";
            patch += "+++ b/" + s.path + "\n" + hunks;
            // --recount makes git work out the line counts itself, since filter_hunks leaves the
            // old ones in the headers. --cached changes only the index, so the working file stays
            // as it is for the next selection.
            auto applied = repo.git_result({"apply", "--cached", "--recount", "-"}, patch);
            EXPECT_EQ(applied.exit_code, 0) << applied.err << "\n" << patch;
        }
        return repo.git({"write-tree"});
    }

    // Builds the scenario once, checks that our diff and git's have equally many changed lines,
    // and then stages each selection twice, through intents and through git apply. Equal tree ids
    // mean equal content, paths and modes.
    void run(const Scenario& s) {
        SCOPED_TRACE(s.name);
        test_support::TempRepo repo;
        const std::string base_tree_hex = build(repo, s);
        auto handle = diff_test::open_repository(repo);

        // What the page shows: the workspace diff of the path.
        auto diff = diff::compute_file_diff(handle.get(), diff::file_diff_request::Workspace{s.path});
        ASSERT_TRUE(diff.has_value()) << diff.error().display();
        const auto* text = std::get_if<diff::file_diff::Text>(&*diff);
        ASSERT_NE(text, nullptr);
        // These point into the line list of diff, which must stay alive and unchanged while the
        // selections run.
        std::vector<const shared_contracts::LineMeta*> changed;
        for (const auto& m : text->diff.line_metas) {
            if (m.l_type == LineType::Addition || m.l_type == LineType::Deletion) changed.push_back(&m);
        }

        // git's diff of the same two versions.
        const std::string old_blob = s.base && !s.old_path ? repo.git({"rev-parse", "HEAD:" + s.path}) : diff_test::kEmptyBlob;
        std::string new_blob = diff_test::kEmptyBlob;
        // hash-object on a path would follow a symlink and hash the file it leads to, or fail if
        // that does not exist. The blob of a link is its target text, so that text is written
        // directly.
        if (s.work) new_blob = s.work_symlink ? diff_test::write_blob(repo, *s.work) : repo.git({"hash-object", "-w", s.path});
        const std::string git_diff = diff_test::git_blob_diff(repo, old_blob, new_blob);
        std::size_t git_changed = 0;
        for (const auto& l : diff_test::parse_unified_diff(git_diff)) git_changed += (l.kind == '+' || l.kind == '-') ? 1 : 0;
        // The selections go by ordinal, so with different counts they would choose different lines
        // on the two sides and the tree comparison would mean nothing.
        ASSERT_EQ(git_changed, changed.size());

        const ObjectId base_tree = *ObjectId::from_hex(base_tree_hex);
        const git_oid base_oid = base_tree.to_git_oid();
        git_tree* raw_tree = nullptr;
        ASSERT_EQ(git_tree_lookup(&raw_tree, handle.get(), &base_oid), 0);
        repository::TreeHandle tree(raw_tree);

        for (const Selection& selection : selections()) {
            SCOPED_TRACE(selection.name);
            // This one predicate fills the intent below and is passed on to filter_hunks, which
            // ties both results to the same choice.
            const auto chosen = [&](std::size_t i, char kind) { return selection.pick(i, changed.size(), kind); };
            std::vector<StagedLineInfo> staged;
            for (std::size_t i = 0; i < changed.size(); ++i) {
                const char kind = changed[i]->l_type == LineType::Addition ? '+' : '-';
                if (chosen(i, kind)) staged.push_back({changed[i]->c_idx, changed[i]->old_ln, changed[i]->new_ln});
            }
            const std::vector<FileModificationIntent> intents = {
                {s.path, s.old_path,
                 shared_contracts::modification_action::AddOrUpdate{shared_contracts::content_source::FromPartialStage{staged}}}};
            auto modifications = commits::process_file_modification_intents(handle.get(), tree.get(), intents, nullptr);
            ASSERT_TRUE(modifications.has_value()) << modifications.error().display();
            auto ours = commits::create_modified_tree(handle.get(), base_tree, *modifications);
            ASSERT_TRUE(ours.has_value()) << ours.error().display();

            // The previous selection has changed the index, so it is set back to the base tree
            // first. Otherwise the patches would pile up and stop fitting their context.
            repo.git({"read-tree", base_tree_hex});
            EXPECT_EQ(ours->to_hex(), tree_from_git_apply(repo, s, filter_hunks(git_diff, chosen)));
        }
    }
};

TEST_F(PartialStaging, ModifiedFilesMatchGitApply) {
    const std::vector<Scenario> scenarios = {
        {.name = "middle lines", .base = lines(1, 10), .work = lines(1, 3) + "new a\nnew b\n" + lines(6, 10)},
        {.name = "first and last line", .base = lines(1, 12), .work = "top\n" + lines(2, 11) + "bottom\n"},
        {.name = "two hunks", .base = lines(1, 30), .work = lines(1, 2) + "x\n" + lines(3, 24) + "y\nz\n" + lines(27, 30)},
        {.name = "deletions only", .base = lines(1, 9), .work = lines(1, 2) + lines(6, 9)},
        {.name = "additions only", .base = lines(1, 4), .work = lines(1, 2) + "a\nb\nc\n" + lines(3, 4)},
        {.name = "crlf", .base = "a\r\nb\r\nc\r\nd\r\n", .work = "a\r\nB\r\nc\r\nd\r\ne\r\n"},
        {.name = "work without final newline", .base = "a\nb\nc\n", .work = "a\nb\nC"},
        {.name = "both without final newline", .base = "a\nb\nc", .work = "a\nB\nc"},
        {.name = "executable keeps its mode", .base = lines(1, 5), .work = lines(1, 4) + "five\n",
         .base_executable = true, .work_executable = true},
        {.name = "working file deleted", .base = lines(1, 4), .work = std::nullopt},
        {.name = "nested path", .path = "a/b/c.txt", .base = lines(1, 5), .work = lines(1, 2) + "3!\n" + lines(4, 5)},
    };
    for (const auto& s : scenarios) run(s);
}

TEST_F(PartialStaging, NewFilesKeepTheirRealModeAsGitAddDoes) {
    // None of these paths exists in the base tree, so the mode has to come from the working file.
    // The dangling link shows that the link itself is staged, as its target does not exist. In the
    // rename the base tree still has f.txt, and the result must not.
    const std::vector<Scenario> scenarios = {
        {.name = "new regular file", .work = lines(1, 5)},
        {.name = "new executable", .work = "#!/bin/sh\necho hi\n", .work_executable = true},
        {.name = "new symlink", .path = "link", .work = "other.txt", .work_symlink = true},
        {.name = "new dangling symlink", .path = "dangling", .work = "nowhere/file.txt", .work_symlink = true},
        {.name = "new file on an unborn branch", .work = lines(1, 3), .unborn = true},
        {.name = "new executable on an unborn branch", .work = "run\nme\n", .work_executable = true, .unborn = true},
        {.name = "rename", .path = "moved/f.txt", .base = lines(1, 4), .work = lines(1, 2) + "changed\n" + lines(4, 4),
         .old_path = "f.txt"},
    };
    for (const auto& s : scenarios) run(s);
}

// Bytes of the blob the tree holds at `path`.
std::string staged_content(const test_support::TempRepo& repo, const ObjectId& tree, const std::string& path) {
    // The raw output is compared, because a final newline, or the lack of one, is part of what
    // these tests check.
    return repo.git_result({"cat-file", "blob", tree.to_hex() + ":" + path}).out;
}

// Stages the lines with the given keys against HEAD's tree and returns the new tree's id. The
// working file must be written before the call, since the keys refer to its current diff.
ObjectId stage_lines(const test_support::TempRepo& repo, const std::string& path, const std::vector<std::uint32_t>& keys) {
    auto handle = diff_test::open_repository(repo);
    const ObjectId base_tree = *ObjectId::from_hex(repo.rev_parse("HEAD^{tree}"));
    const git_oid base_oid = base_tree.to_git_oid();
    git_tree* raw_tree = nullptr;
    // gtest's ASSERT macros return without a value and so do not compile in a function that
    // returns one; EXPECT is used here instead.
    EXPECT_EQ(git_tree_lookup(&raw_tree, handle.get(), &base_oid), 0);
    repository::TreeHandle tree(raw_tree);
    std::vector<StagedLineInfo> staged;
    // The old and new line numbers are sent as 0, so the key is all that identifies a line in
    // these tests.
    for (auto k : keys) staged.push_back({k, 0, 0});
    const std::vector<FileModificationIntent> intents = {
        {path, std::nullopt,
         shared_contracts::modification_action::AddOrUpdate{shared_contracts::content_source::FromPartialStage{staged}}}};
    auto modifications = commits::process_file_modification_intents(handle.get(), tree.get(), intents, nullptr);
    EXPECT_TRUE(modifications.has_value()) << modifications.error().display();
    auto ours = commits::create_modified_tree(handle.get(), base_tree, *modifications);
    EXPECT_TRUE(ours.has_value()) << ours.error().display();
    return *ours;
}

// A base whose last line has no newline, kept, followed by a selected addition: the addition
// becomes a line of its own instead of being glued to the base's last line.
TEST(PartialStagingJoin, AdditionAfterUnterminatedLastLineStartsANewLine) {
    // The keys count the diff's lines from 1, context included. With {4} the base's "last" is kept
    // and gains a newline before "new". With {3, 4} deletion 2 is not chosen, so the old "last"
    // stays and the new one follows it. The added line end is the file's own, "\r\n" in the CRLF
    // case, and an unterminated "new" stays unterminated.
    struct JoinCase {
        const char* name;
        std::string base, work;
        std::vector<std::uint32_t> keys;
        std::string expected;
    };
    // Diff of "a\nlast" against "a\nlast\nnew\n": 1 a, 2 -last, 3 +last, 4 +new.
    const std::vector<JoinCase> cases = {
        {"only the new line", "a\nlast", "a\nlast\nnew\n", {4}, "a\nlast\nnew\n"},
        {"both additions, deletion kept", "a\nlast", "a\nlast\nnew\n", {3, 4}, "a\nlast\nlast\nnew\n"},
        {"everything", "a\nlast", "a\nlast\nnew\n", {2, 3, 4}, "a\nlast\nnew\n"},
        {"crlf base", "a\r\nlast", "a\r\nlast\r\nnew\r\n", {4}, "a\r\nlast\r\nnew\r\n"},
        {"new last line also unterminated", "a\nlast", "a\nlast\nnew", {4}, "a\nlast\nnew"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempRepo repo;
        repo.commit_file("f.txt", c.base, "base");
        repo.write_file("f.txt", c.work);
        EXPECT_EQ(staged_content(repo, stage_lines(repo, "f.txt", c.keys), "f.txt"), c.expected);
    }
}

TEST(PartialStagingJoin, SelectingEverythingGivesTheWorkingFileAndNothingTheBase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\nlast", "a\nlast\nnew\n"},
        {lines(1, 20), "head\n" + lines(2, 7) + lines(10, 18) + "tail"},
        {"x\r\ny\r\n", "x\r\nY\r\nz\r\n"},
        {"", "only\nnew\n"},
    };
    for (const auto& [base, work] : cases) {
        SCOPED_TRACE(base + " -> " + work);
        test_support::TempRepo repo;
        repo.commit_file("f.txt", base, "base");
        repo.write_file("f.txt", work);
        auto handle = diff_test::open_repository(repo);
        auto diff = diff::compute_file_diff(handle.get(), diff::file_diff_request::Workspace{"f.txt"});
        ASSERT_TRUE(diff.has_value());
        // The keys are read from the computed diff and not counted by hand, so they are the ones
        // the page would send back.
        std::vector<std::uint32_t> every;
        for (const auto& m : std::get<diff::file_diff::Text>(*diff).diff.line_metas) {
            if (m.l_type == LineType::Addition || m.l_type == LineType::Deletion) every.push_back(m.c_idx);
        }
        EXPECT_EQ(staged_content(repo, stage_lines(repo, "f.txt", every), "f.txt"), work);
        // An empty list is still a partial stage of the file. It must give back the committed
        // bytes, with an unterminated last line left as it was.
        EXPECT_EQ(staged_content(repo, stage_lines(repo, "f.txt", {}), "f.txt"), base);
    }
}

}  // namespace

// A pair libgit2 takes for binary has no lines to choose: the selection is refused, never
// committed as the unchanged base.
TEST(PartialStagingBinary, LinesOfABinaryPairAreRefused) {
    test_support::TempRepo repo;
    repo.commit_file("f.txt", lines(1, 4), "base");
    repo.write_file("f.txt", std::string("line 1\n\0line 2\n", 15) + lines(3, 5));
    auto handle = diff_test::open_repository(repo);
    const ObjectId base_tree = *ObjectId::from_hex(repo.rev_parse("HEAD^{tree}"));
    const git_oid base_oid = base_tree.to_git_oid();
    git_tree* raw_tree = nullptr;
    ASSERT_EQ(git_tree_lookup(&raw_tree, handle.get(), &base_oid), 0);
    repository::TreeHandle tree(raw_tree);
    const std::vector<FileModificationIntent> intents = {
        {"f.txt", std::nullopt,
         shared_contracts::modification_action::AddOrUpdate{
             shared_contracts::content_source::FromPartialStage{{StagedLineInfo{1, 0, 0}}}}}};
    auto modifications = commits::process_file_modification_intents(handle.get(), tree.get(), intents, nullptr);
    // The refusal may come from either step. If the intents are accepted, building the tree has to
    // fail, and in both cases the message must mention "binary".
    if (modifications) {
        auto ours = commits::create_modified_tree(handle.get(), base_tree, *modifications);
        ASSERT_FALSE(ours.has_value()) << "the chosen lines were committed as tree " << ours->to_hex();
        EXPECT_NE(ours.error().display().find("binary"), std::string::npos) << ours.error().display();
    } else {
        EXPECT_NE(modifications.error().display().find("binary"), std::string::npos) << modifications.error().display();
    }
}
