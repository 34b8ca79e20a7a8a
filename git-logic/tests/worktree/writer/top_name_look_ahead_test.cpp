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

// Where the look-ahead takes the names from: a tree the caller holds, or the tree object as it
// is stored (a clone's, read and let go at once).
enum class Source { Tree, StoredObject };

const char* name_of(Source source) { return source == Source::Tree ? "from the tree" : "from the stored object"; }

std::unique_ptr<git_logic::worktree::TopNameLookAhead> start_from(Source source, int root, git_repository* handle,
                                                                  const git_tree* tree) {
    if (source == Source::Tree) return git_logic::worktree::TopNameLookAhead::start(root, tree);
    return git_logic::worktree::TopNameLookAhead::start(root, handle, *git_tree_id(tree));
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
    const shared_contracts::UniqueFd root(::open(repo.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const Source source : {Source::Tree, Source::StoredObject}) {
        SCOPED_TRACE(name_of(source));
        SeenNames seen;
        auto ahead = start_from(source, root.get(), handle.get(), tree.get());
        ASSERT_NE(ahead, nullptr);
        EXPECT_TRUE(git_oid_equal(&ahead->tree_id(), git_tree_id(tree.get())));
        ahead->finish();
        const std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.count, static_cast<std::size_t>(kEntries + 1));
        EXPECT_EQ(seen.names.size(), static_cast<std::size_t>(kEntries + 1));
        EXPECT_TRUE(seen.names.contains("f000000"));
        EXPECT_TRUE(seen.names.contains(fmt::format("f{:06}", kEntries - 1)));
        EXPECT_TRUE(seen.names.contains("sub"));
    }
}

// A stored tree object whose names git never writes (made with `git hash-object --literally`):
// a name holding a slash would reach through the link standing at its first part, and is not
// looked up; nor are "." and "..", a name too long for a folder, or an empty one. The others are.
// An object cut short, or one that is no tree, gets no look-ahead at all.
TEST(TopNameLookAhead, AStoredTreeHasOnlyItsNamesOfOneFolderLookedUp) {
    TempRepo outside;
    outside.write_file("secret", "outside\n");
    TempRepo repo;
    auto handle = open_repo(repo.path());
    fs::create_symlink(outside.path(), repo.path() / "link");
    const std::string blob = test_support::git_in(repo.path(), {"hash-object", "-w", "--stdin"}, "a\n").out.substr(0, 40);
    std::string raw_id(20, '\0');
    for (int i = 0; i < 20; ++i) raw_id[i] = static_cast<char>(std::stoi(blob.substr(2 * i, 2), nullptr, 16));
    const auto entry = [&](std::string_view name) { return "100644 " + std::string(name) + '\0' + raw_id; };
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += entry(fmt::format("f{:06}", i));
    for (const std::string& odd : {std::string("link/secret"), std::string("link/../x"), std::string("."),
                                   std::string(".."), std::string(256, 'n'), std::string()})
        bytes += entry(odd);
    bytes += entry(std::string(255, 'l'));
    const auto stored = [&](const std::string& type, const std::string& content) {
        const std::string id =
            test_support::git_in(repo.path(), {"hash-object", "--literally", "-t", type, "-w", "--stdin"}, content)
                .out.substr(0, 40);
        git_oid oid;
        EXPECT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
        return oid;
    };
    const shared_contracts::UniqueFd root(::open(repo.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto before = replay_test::files_below(repo.path(), repo.git_dir());
    {
        SeenNames seen;
        auto ahead = git_logic::worktree::TopNameLookAhead::start(root.get(), handle.get(), stored("tree", bytes));
        ASSERT_NE(ahead, nullptr);
        ahead->finish();
        const std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.count, 5001u);
        EXPECT_TRUE(seen.names.contains(std::string(255, 'l')));
        for (const std::string& name : seen.names) EXPECT_EQ(name.find('/'), std::string::npos) << name;
    }
    EXPECT_EQ(git_logic::worktree::TopNameLookAhead::start(root.get(), handle.get(),
                                                           stored("tree", bytes.substr(0, bytes.size() - 3))),
              nullptr);
    EXPECT_EQ(git_logic::worktree::TopNameLookAhead::start(root.get(), handle.get(), stored("blob", bytes)), nullptr);
    EXPECT_EQ(replay_test::files_below(repo.path(), repo.git_dir()), before);
    EXPECT_EQ(outside.read_file("secret"), "outside\n");
}

TEST(TopNameLookAhead, LooksAtTheNamesOfAWideTreeOnlyAndChangesNothing) {
    struct Case {
        int entries;
        bool ahead;  // threads of its own (else the writer looks the names up itself)
    };
    for (const auto& [c, source] : {std::pair{Case{100, false}, Source::Tree}, std::pair{Case{6000, true}, Source::Tree},
                                    std::pair{Case{100, false}, Source::StoredObject},
                                    std::pair{Case{6000, true}, Source::StoredObject}}) {
        SCOPED_TRACE(::testing::Message() << c.entries << " entries, " << name_of(source));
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
        auto ahead = start_from(source, root.get(), handle.get(), tree.get());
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
    for (const auto& [finished_first, source] : {std::pair{false, Source::Tree}, std::pair{true, Source::Tree},
                                                 std::pair{false, Source::StoredObject},
                                                 std::pair{true, Source::StoredObject}}) {
        SCOPED_TRACE(::testing::Message() << (finished_first ? "finished, then let go" : "let go at once") << ", "
                                          << name_of(source));
        auto handle = open_repo(repo.path());
        auto tree = wide_tree(repo, handle.get(), 50000);
        const shared_contracts::UniqueFd root(::open(repo.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto ahead = start_from(source, root.get(), handle.get(), tree.get());
        ASSERT_NE(ahead, nullptr);
        tree.reset();  // the look-ahead holds its own copy of the names
        if (finished_first) {
            ahead->finish();
            ahead->finish();
        }
        ahead.reset();
        handle.reset();
        EXPECT_EQ(replay_test::files_below(repo.path(), repo.git_dir()), (std::map<std::string, std::string>{}));
    }
}
