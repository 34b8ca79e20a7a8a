// Many files at once: the writer lands the files of many folders on several threads. What it
// leaves equals what git leaves on a twin; a failure among them, or a folder moved while they
// land, is put back or told as for a write of one file at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../../operations/commit_ops_test_support.hpp"
#include "../../operations/replay_test_support.hpp"
#include "../../read_ops_test_util.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/status/working_tree_status.hpp"
#include "git_logic/worktree/tree_changes.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"
#include "writer_hooks_test_support.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;
namespace wt = git_logic::worktree;

namespace {

constexpr int kFolders = 24;
constexpr int kFilesPerFolder = 30;

std::string file_at(int folder, int file) { return fmt::format("d{:02}/f{:02}.txt", folder, file); }

// `kFolders` folders of `kFilesPerFolder` files, files at the top, one nested deeper; "other"
// changes every file, adds and removes some, turns a file into a folder and back, makes one
// executable and adds a link.
void two_wide_branches(const test_support::TempRepo& repo) {
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kFilesPerFolder; ++f) repo.write_file(file_at(d, f), fmt::format("main {} {}\n", d, f));
    for (int f = 0; f < 70; ++f) repo.write_file(fmt::format("top{:02}", f), "top\n");
    repo.write_file("turns/into-folder", "a file on main\n");
    repo.write_file("was/folder/x", "x\n");
    repo.commit_all("main");
    repo.branch("other");
    repo.checkout("other");
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kFilesPerFolder; ++f) repo.write_file(file_at(d, f), fmt::format("other {} {}\n", d, f));
    for (int f = 0; f < 70; f += 2) repo.write_file(fmt::format("top{:02}", f), "top on other\n");
    fs::remove(repo.path() / "d03/f07.txt");
    repo.write_file("new/deep/er/file.txt", "new\n");
    fs::remove(repo.path() / "turns/into-folder");
    repo.write_file("turns/into-folder/inside", "now a folder\n");
    fs::remove_all(repo.path() / "was/folder");
    repo.write_file("was/folder", "now a file\n");
    fs::permissions(repo.path() / "d05/f01.txt", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("d00/f00.txt", repo.path() / "d07/link");
    repo.commit_all("other");
    repo.checkout("main");
}

// What the index holds of each file's stat data agrees with the file (a status after it reads
// no file again).
void expect_stat_data_recorded(const test_support::TempRepo& repo) {
    std::istringstream lines(repo.git({"ls-files", "--debug"}));
    std::string path;
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(" ")) {
            path = line;
            continue;
        }
        unsigned long long dev = 0, ino = 0;
        if (std::sscanf(line.c_str(), "  dev: %llu\tino: %llu", &dev, &ino) != 2) continue;
        struct stat st {};
        ASSERT_EQ(::lstat((repo.path() / path).c_str(), &st), 0) << path;
        EXPECT_EQ(ino, static_cast<unsigned long long>(static_cast<std::uint32_t>(st.st_ino))) << path;
        ++checked;
    }
    EXPECT_GT(checked, kFolders * kFilesPerFolder);
}

struct Tree {
    git_logic::repository::ObjectHandle object;
    const git_tree* get() const { return reinterpret_cast<const git_tree*>(object.get()); }
};
Tree tree_of(git_repository* repository, const std::string& rev) {
    git_object* raw = nullptr;
    EXPECT_EQ(git_revparse_single(&raw, repository, (rev + "^{tree}").c_str()), 0);
    return Tree{git_logic::repository::ObjectHandle(raw)};
}

// The writes from main to other of the files both branches have under `prefix`, as a checkout
// makes them, with the repository and the trees they come from.
struct SwitchWrites {
    git_logic::repository::RepositoryHandle repository;
    Tree old_tree;
    Tree new_tree;
    std::vector<git_logic::worktree::TreeChange> changes;
    std::vector<wt::WorktreeWriter::ObjectWrite> writes;
};
SwitchWrites switch_writes(const test_support::TempRepo& repo, std::string_view prefix = "") {
    SwitchWrites w{read_ops_test::open_libgit2(repo), {}, {}, {}, {}};
    w.old_tree = tree_of(w.repository.get(), "main");
    w.new_tree = tree_of(w.repository.get(), "other");
    auto changes = git_logic::worktree::tree_changes(w.repository.get(), w.old_tree.get(), w.new_tree.get());
    EXPECT_TRUE(changes.has_value());
    if (changes) w.changes = std::move(*changes);
    for (const auto& change : w.changes)
        if (change.new_mode != 0 && change.old_mode != 0 && change.path.starts_with(prefix))
            w.writes.push_back({change.path, change.new_id, change.new_mode, wt::WorktreeWriter::Before::FileOrNothing});
    return w;
}

}  // namespace

// A switch, a Discard All and an abort of many files through the commands, against `git switch`,
// `git checkout -- .` and `git cherry-pick --abort` on a twin: the same files byte for byte, modes and links, the same index
// with stat data that match the files, nothing left over.
TEST(WorktreeWriterBatch, ManyFilesLandAsGitWritesThem) {
    struct Case {
        const char* name;
        std::function<void(const test_support::TempRepo&)> change;
        sc::RepositoryCommand command;
        std::vector<std::string> git_does;
    };
    const std::vector<Case> cases{
        {"switch", [](const test_support::TempRepo&) {}, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}},
         {"switch", "-q", "other"}},
        {"discard all",
         [](const test_support::TempRepo& repo) {
             for (int d = 0; d < kFolders; ++d)
                 for (int f = 0; f < kFilesPerFolder; f += d % 3 + 1) repo.write_file(file_at(d, f), "edited\n");
             fs::remove(repo.path() / "d09/f09.txt");
             fs::remove(repo.path() / "top03");
         },
         rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}}, {"checkout", "-q", "--", "."}},
        {"abort of git's stopped cherry-pick",
         [](const test_support::TempRepo& repo) {
             repo.write_file(file_at(0, 0), "edited on main\n");
             repo.commit_all("edit");
             ASSERT_NE(repo.git_result({"cherry-pick", "other"}).exit_code, 0);
         },
         rc::AbortExternalOperation{}, {"cherry-pick", "--abort"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        two_wide_branches(h.repo);
        c.change(h.repo);
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());

        auto run = run_operation(h, c.command);
        ASSERT_TRUE(run.result.has_value()) << error_text(run.result);
        const auto git = twin.repo().git_result(c.git_does);
        ASSERT_EQ(git.exit_code, 0) << git.err;

        EXPECT_EQ(replay_test::files_below(h.repo.path(), h.repo.git_dir()),
                  replay_test::files_below(twin.repo().path(), twin.repo().git_dir()));
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
        EXPECT_EQ(h.repo.status_porcelain(), "");
        expect_stat_data_recorded(h.repo);
    }
}

// A failure in the middle of many files (the caller refusing one, or a folder holding a
// repository where a file goes, which only the writer's own thread may clear) leaves every file
// that landed, before it and after it, recorded: the undo brings back every file as it was,
// from the old tree or from where the old files were kept aside.
TEST(WorktreeWriterBatch, AFailureAmongManyFilesIsPutBackWhole) {
    enum class Failure { CallerRefuses, RepositoryInTheWay };
    for (const Failure failure : {Failure::CallerRefuses, Failure::RepositoryInTheWay}) {
        for (const bool from_tree : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", failure == Failure::CallerRefuses ? "caller refuses" : "repository in the way",
                                     from_tree ? "undo from the old tree" : "old files kept aside"));
            Harness h;
            two_wide_branches(h.repo);
            const std::string blocked = file_at(kFolders / 2, 3);
            if (failure == Failure::RepositoryInTheWay) {
                fs::remove(h.repo.path() / blocked);
                h.repo.write_file(blocked + "/mine.txt", "mine\n");
                ASSERT_EQ(test_support::run_process({"git", "init", "-q", (h.repo.path() / blocked).string()},
                                                    test_support::git_options(h.repo.path()))
                              .exit_code,
                          0);
            }
            const auto before = [&] {
                auto all = replay_test::files_below(h.repo.path(), h.repo.path() / blocked / ".git");
                std::erase_if(all, [](const auto& entry) { return entry.first.starts_with(".git/") || entry.first == ".git/"; });
                return all;
            }();
            SwitchWrites w = switch_writes(h.repo);
            const auto& writes = w.writes;
            const auto at = std::find_if(writes.begin(), writes.end(), [&](const auto& write) { return write.path == blocked; });
            ASSERT_NE(at, writes.end());
            const auto blocked_at = static_cast<std::size_t>(at - writes.begin());
            ASSERT_GT(blocked_at, 100U);
            ASSERT_GT(writes.size() - blocked_at, 100U);
            auto writer = wt::WorktreeWriter::open(w.repository.get(), [](std::string_view) { return true; });
            ASSERT_TRUE(writer.has_value());
            writer->record_undo(from_tree ? w.old_tree.get() : nullptr);
            std::size_t told = 0;
            auto written = writer->write_objects(writes, [&](std::size_t i, const struct stat&) -> sc::Result<void> {
                ++told;
                if (failure == Failure::CallerRefuses && i == blocked_at)
                    return std::unexpected(sc::BackendError::generic("refused by the caller"));
                return {};
            });
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(told, failure == Failure::CallerRefuses ? blocked_at + 1 : blocked_at);
            const auto files = [&] {
                auto all = replay_test::files_below(h.repo.path(), h.repo.path() / blocked / ".git");
                std::erase_if(all, [](const auto& entry) { return entry.first.starts_with(".git/") || entry.first == ".git/"; });
                return all;
            };
            EXPECT_NE(files(), before);

            EXPECT_EQ(writer->undo(), std::vector<std::string>{});
            EXPECT_EQ(files(), before);
        }
    }
}

// A folder moved away while its files land (after the writer entered it, before the files are
// in): the write fails as interrupted and names it, as for one file at a time.
TEST(WorktreeWriterBatch, AFolderMovedWhileItsFilesLandFailsTheWrite) {
    const test_support::TempDir outside("stravel-outside");
    Harness h;
    two_wide_branches(h.repo);
    SwitchWrites w = switch_writes(h.repo, "d");
    auto writer = wt::WorktreeWriter::open(w.repository.get());
    ASSERT_TRUE(writer.has_value());
    writer->record_undo(w.old_tree.get());
    // Told of the first file only once every folder was entered (they are fewer than the
    // folders the writer keeps in flight).
    bool moved = false;
    auto written = writer->write_objects(w.writes, [&](std::size_t, const struct stat&) -> sc::Result<void> {
        if (!moved) fs::rename(h.repo.path() / "d20", outside.path() / "moved");
        moved = true;
        return {};
    });
    const auto verified = written ? writer->verify_folders() : written;
    ASSERT_FALSE(verified.has_value());
    EXPECT_NE(verified.error().display().find("The write was interrupted: the folder 'd20' was moved"), std::string::npos)
        << verified.error().display();
}

// A deep tree (every pair of files six folders down a chain of its own) under a low limit on open
// files: the folders of the files in flight, and those left before them, hold no more
// descriptors than the limit leaves room for, and the switch ends as `git switch` ends.
TEST(WorktreeWriterBatch, ADeepTreeLandsWithinTheOpenFileLimit) {
    const auto deep = [](int i) { return fmt::format("t{:02}/a/b/c/d/e/f{}.txt", i / 2, i % 2); };
    Harness h;
    for (int i = 0; i < 160; ++i) h.repo.write_file(deep(i), "main\n");
    h.repo.commit_all("main");
    h.repo.branch("other");
    h.repo.checkout("other");
    for (int i = 0; i < 160; ++i) h.repo.write_file(deep(i), "other\n");
    h.repo.commit_all("other");
    h.repo.checkout("main");
    Twin twin(h.repo);
    write_ops_test::refresh_index(twin.repo());

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    low.rlim_cur = 160;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(run.result.has_value()) << error_text(run.result);
    ASSERT_EQ(twin.repo().git_result({"switch", "-q", "other"}).exit_code, 0);
    EXPECT_EQ(replay_test::files_below(h.repo.path(), h.repo.git_dir()),
              replay_test::files_below(twin.repo().path(), twin.repo().git_dir()));
    EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
}

// A blob large enough to be read as it is written (a loose object, no attributes), alone and
// among a hundred files that land on the writer's threads, and the same kept in a pack (read
// whole): every switch writes the files git's switch writes on a twin, with the index git makes.
TEST(WorktreeWriterBatch, ALargeBlobIsWrittenWhole) {
    std::string big;  // made once: in the sanitizer build it takes seconds
    for (std::size_t i = 0; big.size() < wt::WorktreeWriter::kStreamedBlobBytes + 12345; ++i)
        big += std::to_string(i) + (i % 7 == 0 ? "\n" : " ");
    for (const bool with_many : {false, true}) {
        for (const bool packed : {false, true}) {
            SCOPED_TRACE(std::string(with_many ? "among many files" : "alone") + (packed ? ", packed" : ", loose"));
            Harness h;
            h.repo.write_file("top", "t\n");
            h.repo.commit_all("base");
            h.repo.branch("big");
            h.repo.checkout("big");
            h.repo.write_file("m/big.bin", big);
            if (with_many)
                for (int i = 0; i < 100; ++i) h.repo.write_file("m/f" + std::to_string(i), std::to_string(i) + "\n");
            h.repo.commit_all("big");
            h.repo.checkout("main");
            if (packed) h.repo.git({"repack", "-adq"});
            write_ops_test::refresh_index(h.repo);
            Twin twin(h.repo);
            write_ops_test::refresh_index(twin.repo());

            auto run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/big")}});
            ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
            ASSERT_EQ(twin.repo().git_result({"switch", "-q", "big"}).exit_code, 0);
            EXPECT_EQ(h.repo.read_file("m/big.bin"), big);
            EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
            EXPECT_EQ(h.repo.status_porcelain(), "");
            EXPECT_EQ(replay_test::files_below(h.repo.path(), h.repo.git_dir()),
                      replay_test::files_below(twin.repo().path(), twin.repo().git_dir()));
        }
    }
}

// One folder of more files than a group holds, then a small folder: the large folder's groups land
// one after another (threads creating names in one folder would only wait on its lock), while
// the small folder's files land beside them. The first file of the large folder is held until a
// file of the small folder landed: no file of the large folder lands out of its order meanwhile.
TEST(WorktreeWriterBatch, TheGroupsOfOneFolderLandInTurn) {
    if (git_logic::status::available_parallelism() < 2) GTEST_SKIP() << "files land on threads only with two CPUs";
    constexpr int kLarge = 1100;  // several groups
    Harness h;
    for (int i = 0; i < kLarge; ++i) h.repo.write_file(fmt::format("large/f{:04}", i), fmt::format("main large {}\n", i));
    for (int i = 0; i < 10; ++i) h.repo.write_file(fmt::format("small/g{}", i), "main small\n");
    h.repo.commit_all("main");
    h.repo.branch("other");
    h.repo.checkout("other");
    for (int i = 0; i < kLarge; ++i) h.repo.write_file(fmt::format("large/f{:04}", i), fmt::format("other large {}\n", i));
    for (int i = 0; i < 10; ++i) h.repo.write_file(fmt::format("small/g{}", i), "other small\n");
    h.repo.commit_all("other");
    h.repo.checkout("main");

    std::mutex mutex;
    std::condition_variable small_landed;
    std::vector<int> large_order;  // the large folder's files, as they land
    bool any_small = false;
    git_logic::worktree::WorktreeWriterTestHooks hooks;
    hooks.threaded = true;
    hooks.before_rename = [&](int dir, const char* temporary) {
        char text[64] = {};
        const int fd = ::openat(dir, temporary, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_GT(::read(fd, text, sizeof text - 1), 0);
        ::close(fd);
        int large = -1;
        std::unique_lock lock(mutex);
        if (std::sscanf(text, "other large %d", &large) != 1) {
            any_small = true;
            small_landed.notify_all();
            return;
        }
        large_order.push_back(large);
        // A hang guard only: the small folder's files come unless the large folder holds every thread.
        if (large == 0) small_landed.wait_for(lock, std::chrono::seconds(60), [&] { return any_small; });
    };
    const writer_hooks_test::ScopedHooks scoped(std::move(hooks));

    SwitchWrites w = switch_writes(h.repo);
    ASSERT_EQ(w.writes.size(), static_cast<std::size_t>(kLarge + 10));
    auto writer = wt::WorktreeWriter::open(w.repository.get());
    ASSERT_TRUE(writer.has_value());
    auto written = writer->write_objects(w.writes, [](std::size_t, const struct stat&) -> sc::Result<void> { return {}; });
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_TRUE(any_small);
    std::vector<int> in_order(kLarge);
    for (int i = 0; i < kLarge; ++i) in_order[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(large_order, in_order);
    EXPECT_EQ(h.repo.read_file("large/f1099"), "other large 1099\n");
}

// A write of more files than the writer's record holds in one block, half of them new and half
// over old files kept aside (no tree to write them again from), fails at its last file: the undo
// removes every new file and puts every old one back as it was.
TEST(WorktreeWriterBatch, AnUndoOfThousandsOfFilesPutsEachBack) {
    constexpr int kFiles = 6000;
    const auto path = [](int i) { return fmt::format("d{}/a-rather-long-file-name-{:05}.txt", i % 3, i); };
    Harness h;
    for (int i = 0; i < kFiles; i += 2) h.repo.write_file(path(i), fmt::format("main {}\n", i));
    h.repo.commit_all("main");
    h.repo.branch("other");
    h.repo.checkout("other");
    for (int i = 0; i < kFiles; ++i) h.repo.write_file(path(i), fmt::format("other {}\n", i));
    h.repo.commit_all("other");
    h.repo.checkout("main");
    const auto before = replay_test::files_below(h.repo.path(), h.repo.git_dir());

    SwitchWrites w = switch_writes(h.repo);
    w.writes.clear();
    for (const auto& change : w.changes)
        w.writes.push_back({change.path, change.new_id, change.new_mode,
                            change.old_mode != 0 ? wt::WorktreeWriter::Before::FileOrNothing : wt::WorktreeWriter::Before::Unknown});
    ASSERT_EQ(w.writes.size(), static_cast<std::size_t>(kFiles));
    auto writer = wt::WorktreeWriter::open(w.repository.get());
    ASSERT_TRUE(writer.has_value());
    writer->record_undo(nullptr);
    auto written = writer->write_objects(w.writes, [&](std::size_t i, const struct stat&) -> sc::Result<void> {
        if (i + 1 == w.writes.size()) return std::unexpected(sc::BackendError::generic("refused by the caller"));
        return {};
    });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(h.repo.read_file(path(kFiles - 2)), fmt::format("other {}\n", kFiles - 2));
    EXPECT_EQ(writer->undo(), std::vector<std::string>{});
    EXPECT_EQ(replay_test::files_below(h.repo.path(), h.repo.git_dir()), before);
}
