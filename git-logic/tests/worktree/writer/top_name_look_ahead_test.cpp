// The top names of a new working tree looked up ahead, on threads of their own: only a tree with
// enough names gets them; nothing in the folder is made, changed or followed (links and folders
// standing at its names, a link to outside), and one let go before it is done stops and joins.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "../../operations/replay_test_support.hpp"
#include "../../write_ops_test_util.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/worktree/writer/top_name_look_ahead.hpp"
#include "shared_contracts/unique_fd.hpp"

namespace {

using namespace write_ops_test;
namespace fs = std::filesystem;
using test_support::TempRepo;

// A tree of `entries` entries naming one blob (f000000, f000001, ...) and a folder "sub",
// made with `git mktree`; nothing of it is in the working tree.
git_logic::repository::TreeHandle wide_tree(const TempRepo& repo, git_repository* handle, int entries) {
    const std::string blob = test_support::git_in(repo.path(), {"hash-object", "-w", "--stdin"}, "a\n").out.substr(0, 40);
    const std::string sub =
        test_support::git_in(repo.path(), {"mktree"}, fmt::format("100644 blob {}\tx\n", blob)).out.substr(0, 40);
    std::string lines;
    for (int i = 0; i < entries; ++i) lines += fmt::format("100644 blob {}\tf{:06}\n", blob, i);
    lines += fmt::format("040000 tree {}\tsub\n", sub);
    const std::string id = test_support::git_in(repo.path(), {"mktree"}, lines).out.substr(0, 40);
    git_oid oid;
    EXPECT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
    git_tree* tree = nullptr;
    EXPECT_EQ(git_tree_lookup(&tree, handle, &oid), 0);
    return git_logic::repository::TreeHandle(tree);
}

}  // namespace

// What the look-ups saw, while a test runs.
struct SeenNames {
    SeenNames() {
        git_logic::worktree::top_name_look_ahead_test_hook() = [this](std::string_view name) {
            const std::lock_guard lock(mutex);
            names.emplace(name);
            ++count;
        };
    }
    ~SeenNames() { git_logic::worktree::top_name_look_ahead_test_hook() = {}; }
    std::mutex mutex;
    std::set<std::string> names;
    std::size_t count = 0;
};

// finish() returns once every top name of the tree was looked up, each once (the landing begins
// after it: a name left out would make the kernel search the folder for it at its create).
TEST(TopNameLookAhead, FinishWaitsForEveryNameOfTheTree) {
    constexpr int kEntries = 20000;
    TempRepo repo;
    auto handle = open_repo(repo.path());
    auto tree = wide_tree(repo, handle.get(), kEntries);
    SeenNames seen;
    const shared_contracts::UniqueFd root(::open(repo.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto ahead = git_logic::worktree::TopNameLookAhead::start(root.get(), tree.get());
    ASSERT_NE(ahead, nullptr);
    ahead->finish();
    const std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.count, static_cast<std::size_t>(kEntries + 1));
    EXPECT_EQ(seen.names.size(), static_cast<std::size_t>(kEntries + 1));
    EXPECT_TRUE(seen.names.contains("f000000"));
    EXPECT_TRUE(seen.names.contains(fmt::format("f{:06}", kEntries - 1)));
    EXPECT_TRUE(seen.names.contains("sub"));
}

TEST(TopNameLookAhead, LooksAtTheNamesOfAWideTreeOnlyAndChangesNothing) {
    struct Case {
        int entries;
        bool ahead;  // threads of its own (else the writer looks the names up itself)
    };
    for (const Case c : {Case{100, false}, Case{6000, true}}) {
        SCOPED_TRACE(c.entries);
        TempRepo outside;
        outside.write_file("secret", "outside\n");
        TempRepo repo;
        auto handle = open_repo(repo.path());
        auto tree = wide_tree(repo, handle.get(), c.entries);
        // What stands at some of the names: links to outside (a file, a folder), a dangling link,
        // a folder with a file, a file.
        fs::create_symlink(outside.path() / "secret", repo.path() / "f000003");
        fs::create_symlink(outside.path(), repo.path() / "sub");
        fs::create_symlink("nowhere", repo.path() / "f000050");
        repo.write_file("f000020/inner", "inner\n");
        repo.write_file("f000099", "someone's\n");
        const auto before = replay_test::files_below(repo.path(), repo.git_dir());
        const auto outside_before = replay_test::files_below(outside.path(), outside.git_dir());
        const shared_contracts::UniqueFd root(::open(repo.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root);
        auto ahead = git_logic::worktree::TopNameLookAhead::start(root.get(), tree.get());
        EXPECT_EQ(ahead != nullptr, c.ahead);
        if (ahead) ahead->finish();
        ahead.reset();
        EXPECT_EQ(replay_test::files_below(repo.path(), repo.git_dir()), before);
        EXPECT_EQ(replay_test::files_below(outside.path(), outside.git_dir()), outside_before);
        EXPECT_EQ(outside.read_file("secret"), "outside\n");
    }
}

// Let go at once (a checkout cancelled or failed while the plan was made): it stops, joins its
// threads and lets the tree go before the repository is closed; finish() after it is done is
// nothing more.
TEST(TopNameLookAhead, LetGoBeforeItIsDoneItStopsAndLetsTheTreeGo) {
    TempRepo repo;
    for (const bool finished_first : {false, true}) {
        SCOPED_TRACE(finished_first ? "finished, then let go" : "let go at once");
        auto handle = open_repo(repo.path());
        auto tree = wide_tree(repo, handle.get(), 50000);
        const shared_contracts::UniqueFd root(::open(repo.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto ahead = git_logic::worktree::TopNameLookAhead::start(root.get(), tree.get());
        ASSERT_NE(ahead, nullptr);
        tree.reset();  // the look-ahead holds a reference of its own
        if (finished_first) {
            ahead->finish();
            ahead->finish();
        }
        ahead.reset();
        handle.reset();
        EXPECT_EQ(replay_test::files_below(repo.path(), repo.git_dir()), (std::map<std::string, std::string>{}));
    }
}
