// The changes between two trees, as `git diff-tree -r --no-renames` lists them (a change of kind,
// a file become a link say, as a removal and an addition at the same path): ids, modes and
// order, for the trees git writes and for those the side-by-side walk leaves to libgit2.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/worktree/tree_changes.hpp"

namespace {

using namespace write_ops_test;
using git_logic::worktree::TreeChange;
using test_support::TempRepo;

std::string hex(const git_oid& id) { return shared_contracts::ObjectId::from_git_oid(id).to_hex(); }

// Six octal digits with leading zeros, as git prints modes: 0 becomes "000000", the absent side of
// an addition or removal. The buffer holds them and the closing NUL.
std::string mode_text(std::uint32_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%06o", mode);
    return text;
}

// "<old mode> <new mode> <old id> <new id> <A|D|M>\t<path>", one a line.
std::string listed(const std::vector<TreeChange>& changes) {
    std::string out;
    // Ids, modes and order all go into the text, so one string comparison checks them together.
    // The absent side must carry mode 0 and a zero id to match git's line.
    for (const TreeChange& c : changes)
        out += mode_text(c.old_mode) + " " + mode_text(c.new_mode) + " " + hex(c.old_id) + " " + hex(c.new_id) + " " +
               (c.added ? "A" : c.removed ? "D" : "M") + "\t" + c.path + "\n";
    return out;
}

// git's raw listing in the same form, a typechange split into its removal and addition.
std::string git_listed(const TempRepo& repo, const std::string& from, const std::string& to) {
    const std::string zero(40, '0');
    std::string out;
    // Full ids are asked for because hex gives all 40 digits; -r lists the files inside folders
    // instead of the folders.
    std::istringstream lines(repo.git({"diff-tree", "-r", "--no-renames", "--no-abbrev", from, to}));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != ':') continue;
        // The fields sit between the leading ':' and the tab. With the tab at index t they start
        // at 1 and are t - 1 characters long.
        std::istringstream fields(line.substr(1, line.find('\t') - 1));
        std::string old_mode, new_mode, old_id, new_id, status;
        fields >> old_mode >> new_mode >> old_id >> new_id >> status;
        // Cut at the tab rather than read with >>, so a path with spaces stays whole.
        const std::string path = line.substr(line.find('\t') + 1);
        // A file become a link, 100644 to 120000, gives "100644 000000 ... D" and then "000000
        // 120000 ... A". The removal comes first, and the comparison holds tree_changes to that
        // order.
        if (status == "T") {
            out += old_mode + " 000000 " + old_id + " " + zero + " D\t" + path + "\n";
            out += "000000 " + new_mode + " " + zero + " " + new_id + " A\t" + path + "\n";
        } else {
            out += old_mode + " " + new_mode + " " + old_id + " " + new_id + " " + status + "\t" + path + "\n";
        }
    }
    return out;
}

struct Case {
    const char* name;
    std::function<void(const TempRepo&)> change;  // from the first commit to the second
};

}  // namespace

TEST(TreeChanges, TheChangesAreGitsDiffTree) {
    const std::vector<Case> cases{
        {"folders changed, added, removed and left alone, beside names that sort around them",
         [](const TempRepo& r) {
             r.write_file("a/x", "changed\n");
             // Git sorts a folder as if its name ended in '/', and '-' < '/' < '0', so the order
             // is a-b, a/x, a0/y. Comparing the bare name "a" would put the folder before a-b.
             r.write_file("a-b", "new\n");
             r.write_file("a0/y", "new\n");
             r.remove_file("gone/z");
             // A whole new chain of folders, which has to come out as the single file at its end.
             r.write_file("deep/er/still/w", "new\n");
         }},
        {"a file become a folder, a folder a file, a file a link and an executable bit alone",
         [](const TempRepo& r) {
             r.remove_file("top");
             r.write_file("top/inside", "t\n");
             // The file inside has to go before a plain file can take the folder's name.
             r.remove_file("gone/z");
             r.write_file("gone", "a file now\n");
             r.remove_file("a-link-soon");
             r.write_symlink("a-link-soon", "top");
             // Same bytes as in the first commit, so both ids are equal and only the mode tells of
             // the change.
             r.write_file("run", "r\n", true);
         }},
        {"a submodule moved to another commit and one added",
         [](const TempRepo& r) {
             const std::string commit = r.head();
             r.git({"update-index", "--add", "--cacheinfo", "160000," + commit + ",sub"});
             r.git({"update-index", "--add", "--cacheinfo", "160000," + commit + ",a/sub2"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        repo.write_file("a/x", "x\n");
        repo.write_file("gone/z", "z\n");
        repo.write_file("top", "t\n");
        repo.write_file("a-link-soon", "l\n");
        repo.write_file("run", "r\n");
        repo.commit_all("first");
        // Chosen by the start of the case's name, so renaming that case would drop this extra
        // commit.
        if (std::string(c.name).starts_with("a submodule")) {
            // The entry is put straight into the index with the current commit as its id, so no
            // nested repository has to exist on disk.
            repo.git({"update-index", "--add", "--cacheinfo", "160000," + repo.head() + ",sub"});
            repo.git({"commit", "-qm", "with a submodule"});
        }
        // Taken after the optional submodule commit, so that commit belongs to the starting point
        // and not to the listed changes.
        const std::string first = repo.head();
        c.change(repo);
        repo.git({"add", "-A"});
        repo.git({"commit", "-qm", "second"});
        const std::string second = repo.head();
        auto handle = open_repo(repo.path());
        const auto tree_of = [&](const std::string& commit) {
            // "^{tree}" turns the commit into the id of its tree. EXPECT is used because gtest's
            // ASSERT macros work only in functions that return void.
            auto tree = git_logic::repository::lookup_tree(handle.get(), oid(repo.rev_parse(commit + "^{tree}")));
            EXPECT_TRUE(tree.has_value());
            return std::move(*tree);
        };
        const auto old_tree = tree_of(first);
        const auto new_tree = tree_of(second);
        // Walking back swaps additions with removals and turns each change of kind around, so a
        // folder become a file is also met as a file become a folder.
        for (const bool forward : {true, false}) {
            SCOPED_TRACE(forward ? "forward" : "backward");
            auto changes = forward ? git_logic::worktree::tree_changes(handle.get(), old_tree.get(), new_tree.get())
                                   : git_logic::worktree::tree_changes(handle.get(), new_tree.get(), old_tree.get());
            ASSERT_TRUE(changes.has_value()) << changes.error().display();
            EXPECT_EQ(listed(*changes), forward ? git_listed(repo, first, second) : git_listed(repo, second, first));
        }
        // From nothing (a new working tree): every entry added.
        auto from_nothing = git_logic::worktree::tree_changes(handle.get(), nullptr, new_tree.get());
        ASSERT_TRUE(from_nothing.has_value());
        // The id is git's well-known empty tree, which stands in for the null old tree, as
        // diff-tree needs two trees to compare.
        EXPECT_EQ(listed(*from_nothing), git_listed(repo, "4b825dc642cb6eb9a060e54bf8d69288fbee4904", second));
    }
}
