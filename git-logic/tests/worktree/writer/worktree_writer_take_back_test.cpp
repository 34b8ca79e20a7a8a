// What the working-tree writer takes back after a failed write: only what it kept, where it kept
// it. A file swapped in at a kept-aside name stays aside and is named; a folder moved out of the
// working tree while files are written in it gets its own files back; a path that is not put
// back is named with the mend. Through the writer's hooks between its steps, on its threads and
// on its own thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../../operations/commit_ops_test_support.hpp"
#include "../../operations/replay_test_support.hpp"
#include "writer_hooks_test_support.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;
using writer_hooks_test::ScopedHooks;

namespace {

sc::RepositoryCommand switch_to(const char* branch) {
    return rc::SwitchWorkspaceBranch{{sc::BranchRef(std::string("refs/heads/") + branch)}};
}

sc::RepositoryCommand discard_all() { return rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}}; }

std::string file_name(int folder, int file) {
    return fmt::format("d{}/f{:02}", folder, file);
}

// d1..d4 with 30 files each (120: enough for the writer's threads), committed as "main\n"; the
// branch "other" changes every one of them.
void four_folders(const test_support::TempRepo& repo) {
    for (int d = 1; d <= 4; ++d)
        for (int f = 0; f < 30; ++f) repo.write_file(file_name(d, f), "main " + file_name(d, f) + "\n");
    repo.commit_all("base");
    repo.branch("other");
    repo.checkout("other");
    for (int d = 1; d <= 4; ++d)
        for (int f = 0; f < 30; ++f) repo.write_file(file_name(d, f), "other " + file_name(d, f) + "\n");
    repo.commit_all("other");
    repo.checkout("main");
}

// The two writes over every file of four_folders: a discard of the user's edits, or a switch.
struct WriteCase {
    const char* name;
    bool discard;
    bool threaded;
};
const WriteCase kWriteCases[] = {{"discard, threads", true, true}, {"discard, one thread", true, false},
                                 {"switch, threads", false, true}, {"switch, one thread", false, false}};

struct Before {
    std::string index;
    std::map<std::string, std::string> files;
};

// four_folders, with every file edited for a discard; the index and the files as they are then.
Before four_folders_to_write(const test_support::TempRepo& repo, bool edited) {
    four_folders(repo);
    if (edited)
        for (int d = 1; d <= 4; ++d)
            for (int f = 0; f < 30; ++f) repo.write_file(file_name(d, f), "edited " + file_name(d, f) + "\n");
    write_ops_test::refresh_index(repo);
    Before before{repo.git({"ls-files", "-s"}), {}};
    for (int d = 1; d <= 4; ++d)
        for (int f = 0; f < 30; ++f) before.files[file_name(d, f)] = repo.read_file(file_name(d, f));
    return before;
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Calls `act` before the `n`-th rename in the folder whose inode is `folder` (1-based), with the
// folder, the temporary about to be renamed and the one renamed before it in that folder; the
// writer's landing threads may call it at once.
std::function<void(int, const char*)> in_folder_at(ino_t folder, int n,
                                                   std::function<void(int dir, const char* now, const std::string& before)> act) {
    struct Seen {
        std::mutex mutex;
        int count = 0;
        std::string previous;
    };
    auto seen = std::make_shared<Seen>();
    return [=](int dir, const char* temporary) {
        struct stat st {};
        if (::fstat(dir, &st) != 0 || st.st_ino != folder) return;
        const std::lock_guard lock(seen->mutex);
        if (++seen->count == n) act(dir, temporary, seen->previous);
        seen->previous = temporary;
    };
}

// Puts a hard link to `outside` at `name` of `dir` over what is there, as `ln outside x && mv x name`.
void link_over(int dir, const std::string& name, const fs::path& outside) {
    ::unlinkat(dir, "swap.tmp", 0);
    ASSERT_EQ(::linkat(AT_FDCWD, outside.c_str(), dir, "swap.tmp", 0), 0) << strerror(errno);
    ASSERT_EQ(::renameat(dir, "swap.tmp", dir, name.c_str()), 0) << strerror(errno);
}

}  // namespace

// Every file of d1..d4 written over (a Discard All of the user's edits, or a switch); before the
// 10th file of d2 lands, the name the 9th was kept aside at is replaced by a hard link to an
// outside file, and so is the 10th's temporary, which fails the write. The put-back never brings
// the outside file to a tracked path: the 9th file is left as written and named (the discard
// keeps no other copy of the user's edit), or written again from the tree the switch left; every
// other file holds its bytes as before, and the index is unchanged.
TEST(WorktreeWriterTakeBack, AFileSwappedInAtAKeptNameNeverComesBack) {
    for (const WriteCase& c : kWriteCases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir outside{"stravel-outside"};
        const fs::path secret = outside.path() / "secret";
        std::ofstream(secret, std::ios::binary) << "outside\n";
        Harness h;
        const auto [index_before, files_before] = four_folders_to_write(h.repo, c.discard);
        git_logic::worktree::WorktreeWriterTestHooks hooks;
        hooks.threaded = c.threaded;
        hooks.before_rename = in_folder_at(inode_of(h.repo.path() / "d2"), 10,
                                           [&](int dir, const char* now, const std::string& before) {
                                               link_over(dir, before, secret);
                                               link_over(dir, now, secret);
                                           });
        const ScopedHooks scoped(std::move(hooks));

        auto run = run_operation(h, c.discard ? discard_all() : switch_to("other"));
        ASSERT_FALSE(run.result.has_value());
        const std::string text = error_text(run.result);
        EXPECT_NE(text.find("Failed to write 'd2/f09': it was replaced by another file while it was written"),
                  std::string::npos)
            << text;
        if (c.discard) EXPECT_NE(text.find("The files written were put back, except 'd2/f08'"), std::string::npos) << text;
        else EXPECT_NE(text.find("The files written were put back"), std::string::npos) << text;
        EXPECT_EQ(text.find("except") != std::string::npos, c.discard) << text;
        EXPECT_EQ(write_ops_test::file_bytes(secret), "outside\n");
        for (int d = 1; d <= 4; ++d) {
            for (int f = 0; f < 30; ++f) {
                const std::string path = file_name(d, f);
                SCOPED_TRACE(path);
                EXPECT_NE(inode_of(h.repo.path() / path), inode_of(secret));
                if (c.discard && path == "d2/f08") EXPECT_EQ(h.repo.read_file(path), "main " + path + "\n");
                else EXPECT_EQ(h.repo.read_file(path), files_before.at(path));
            }
        }
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), index_before);
        EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    }
}

namespace {

// The writer's temporary names anywhere in the working tree (outside .git), as repository paths.
std::vector<std::string> temporaries_in(const fs::path& root) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path().filename().string().starts_with(git_logic::worktree::kWriterTemporaryPrefix))
            found.push_back(fs::relative(it->path(), root).string());
    }
    return found;
}

}  // namespace

// A Discard All of every edited file of d1..d4; right after each of the first three exchanges in
// d2 (while the old file has just gone to its kept name, before anything looks at it) a racer
// takes the user's file from the kept name to "saved-N" and puts a hard link to an outside file
// there; the 10th file of d2 then fails. What is kept is what stood at the name before the
// exchange: the three raced paths are not put back (they keep what the discard wrote), are
// named as not put back with the mend, and their kept names stay as found, named too; no tracked
// file becomes the outside file, and every other edit comes back.
TEST(WorktreeWriterTakeBack, AFileSwappedInRightAfterTheExchangeIsNeverTakenForTheKeptOne) {
    for (const bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threads" : "one thread");
        test_support::TempDir outside{"stravel-outside"};
        const fs::path secret = outside.path() / "secret";
        std::ofstream(secret, std::ios::binary) << "outside\n";
        Harness h;
        const auto [index_before, files_before] = four_folders_to_write(h.repo, true);
        const ino_t d2 = inode_of(h.repo.path() / "d2");
        git_logic::worktree::WorktreeWriterTestHooks hooks;
        hooks.threaded = threaded;
        auto raced = std::make_shared<std::pair<std::mutex, int>>();
        hooks.after_keeping_exchange = [=](int dir, const char* kept) {
            struct stat st {};
            if (::fstat(dir, &st) != 0 || st.st_ino != d2) return;
            const std::lock_guard lock(raced->first);
            if (raced->second == 3) return;
            const std::string saved = fmt::format("saved-{}", raced->second++);
            ASSERT_EQ(::renameat(dir, kept, dir, saved.c_str()), 0) << strerror(errno);
            link_over(dir, kept, secret);
        };
        hooks.before_rename = in_folder_at(d2, 10, [&](int dir, const char* now, const std::string&) {
            link_over(dir, now, secret);
        });
        const ScopedHooks scoped(std::move(hooks));

        auto run = run_operation(h, discard_all());
        ASSERT_FALSE(run.result.has_value());
        const std::string text = error_text(run.result);
        EXPECT_NE(text.find("Failed to write 'd2/f09': it was replaced by another file while it was written"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("The files written were put back, except 'd2/f02', 'd2/f01', 'd2/f00': The index is "
                            "unchanged; `git checkout HEAD -- <path>` restores the rest."),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("no longer hold what was kept aside there"), std::string::npos) << text;
        EXPECT_EQ(write_ops_test::file_bytes(secret), "outside\n");
        int links_left = 0;
        for (const auto& entry : fs::directory_iterator(h.repo.path() / "d2")) {
            if (inode_of(entry.path()) != inode_of(secret)) continue;
            ++links_left;
            const std::string name = "'d2/" + entry.path().filename().string() + "'";
            EXPECT_TRUE(entry.path().filename().string().starts_with(git_logic::worktree::kWriterTemporaryPrefix)) << name;
            EXPECT_NE(text.find(name), std::string::npos) << name << ": " << text;
        }
        EXPECT_EQ(links_left, 3);
        std::map<std::string, std::string> saved;
        for (int i = 0; i < 3; ++i) {
            const std::string bytes = h.repo.read_file(fmt::format("d2/saved-{}", i));
            saved[bytes] = bytes;
        }
        for (int d = 1; d <= 4; ++d) {
            for (int f = 0; f < 30; ++f) {
                const std::string path = file_name(d, f);
                SCOPED_TRACE(path);
                EXPECT_NE(inode_of(h.repo.path() / path), inode_of(secret));
                if (d == 2 && f < 3) {
                    EXPECT_EQ(h.repo.read_file(path), "main " + path + "\n");
                    EXPECT_TRUE(saved.contains(files_before.at(path)));  // the user's edit, where the racer put it
                } else {
                    EXPECT_EQ(h.repo.read_file(path), files_before.at(path));
                }
            }
        }
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), index_before);
    }
}

// A write of d1..d4 fails at d4's 10th file (its temporary vanishes), and putting d3/f05's kept
// file back by an exchange fails (EIO). A switch, with `d3/* text eol=crlf` (so that d3's files
// are kept aside), writes d3/f05 again from the old tree and removes the kept copy: no temporary
// is left, and the status is as before. A Discard All has no tree to write it from: d3/f05 is
// named as not put back, and so is the kept name that holds the user's edit.
TEST(WorktreeWriterTakeBack, AFailedPutBackExchangeLeavesNoKeptCopyUnnamed) {
    for (const bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "discard" : "switch");
        Harness h;
        h.repo.write_file(".gitattributes", "d3/* text eol=crlf\n");
        four_folders(h.repo);
        for (int f = 0; f < 30; ++f) fs::remove(h.repo.path() / file_name(3, f));
        h.repo.git({"checkout", "--", "d3"});
        if (discard)
            for (int d = 1; d <= 4; ++d)
                for (int f = 0; f < 30; ++f) h.repo.write_file(file_name(d, f), "edited " + file_name(d, f) + "\n");
        write_ops_test::refresh_index(h.repo);
        const replay_test::RepoSnapshot before = replay_test::snapshot(h.repo);
        const std::string status_before = h.repo.status_porcelain();
        const std::string index_before = h.repo.git({"ls-files", "-s"});
        const std::string edit = h.repo.read_file("d3/f05");
        const ino_t d3 = inode_of(h.repo.path() / "d3");
        git_logic::worktree::WorktreeWriterTestHooks hooks;
        hooks.before_rename = in_folder_at(inode_of(h.repo.path() / "d4"), 10,
                                           [](int dir, const char* now, const std::string&) { ::unlinkat(dir, now, 0); });
        hooks.put_back_exchange_error = [d3](int dir, const char* leaf) {
            struct stat st {};
            return ::fstat(dir, &st) == 0 && st.st_ino == d3 && std::string_view(leaf) == "f05" ? EIO : 0;
        };
        const ScopedHooks scoped(std::move(hooks));

        auto run = run_operation(h, discard ? discard_all() : switch_to("other"));
        ASSERT_FALSE(run.result.has_value());
        const std::string text = error_text(run.result);
        EXPECT_NE(text.find("Failed to write 'd4/f09'"), std::string::npos) << text;
        const std::vector<std::string> left = temporaries_in(h.repo.path());
        if (!discard) {
            EXPECT_NE(text.find("The files written were put back"), std::string::npos) << text;
            EXPECT_EQ(text.find("except"), std::string::npos) << text;
            EXPECT_EQ(text.find("Kept aside"), std::string::npos) << text;
            EXPECT_EQ(left, std::vector<std::string>{});
            replay_test::expect_unchanged(before, h.repo);
            EXPECT_EQ(h.repo.status_porcelain(), status_before);
            continue;
        }
        EXPECT_NE(text.find("The files written were put back, except 'd3/f05'"), std::string::npos) << text;
        ASSERT_EQ(left.size(), 1u) << fmt::format("{}", fmt::join(left, ", "));
        EXPECT_NE(text.find(fmt::format("Kept aside in the working tree: '{}' (what stood at 'd3/f05')", left[0])),
                  std::string::npos)
            << text;
        EXPECT_EQ(h.repo.read_file(left[0]), edit);
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), index_before);
    }
}

// Every file of d1..d4 written over (a Discard All of the user's edits, or a switch); before the
// 10th file of d2 lands, d2 is moved out of the working tree. The write fails as interrupted,
// before the index, and the files written in d2 are put back where d2 now is: the moved folder
// holds exactly the user's files as before (no byte the writer wrote, no temporary), d2 is not
// made again in the working tree, and every other file is as before.
TEST(WorktreeWriterTakeBack, AFolderMovedAwayGetsItsOwnFilesBack) {
    for (const WriteCase& c : kWriteCases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir outside{"stravel-outside"};
        const fs::path moved = outside.path() / "moved";
        Harness h;
        const auto [index_before, files_before] = four_folders_to_write(h.repo, c.discard);
        git_logic::worktree::WorktreeWriterTestHooks hooks;
        hooks.threaded = c.threaded;
        hooks.before_rename = in_folder_at(inode_of(h.repo.path() / "d2"), 10, [&](int, const char*, const std::string&) {
            fs::rename(h.repo.path() / "d2", moved);
        });
        const ScopedHooks scoped(std::move(hooks));

        auto run = run_operation(h, c.discard ? discard_all() : switch_to("other"));
        ASSERT_FALSE(run.result.has_value());
        const std::string text = error_text(run.result);
        EXPECT_NE(text.find("The write was interrupted: the folder 'd2' was moved or replaced while files were written "
                            "in it, so they are not in the working tree. The files written were put back"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("except"), std::string::npos) << text;
        std::map<std::string, std::string> in_moved;
        for (const auto& entry : fs::directory_iterator(moved))
            in_moved["d2/" + entry.path().filename().string()] = write_ops_test::file_bytes(entry.path());
        std::map<std::string, std::string> d2_before;
        for (const auto& [path, bytes] : files_before)
            if (path.starts_with("d2/")) d2_before[path] = bytes;
        EXPECT_EQ(in_moved, d2_before);
        EXPECT_FALSE(fs::exists(h.repo.path() / "d2"));
        for (const auto& [path, bytes] : files_before)
            if (!path.starts_with("d2/")) EXPECT_EQ(h.repo.read_file(path), bytes) << path;
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), index_before);
        EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    }
}

// A switch of d1..d4 fails at d3's 10th file (its temporary vanishes), after d1, already written
// and left, was moved away and a link to where it went put in its place. The put-back never
// writes through the link, so d1's files are not put back, and the failure says so, naming them
// with the mend, instead of saying that the files written were put back.
TEST(WorktreeWriterTakeBack, APathNotPutBackIsNamed) {
    test_support::TempDir outside{"stravel-outside"};
    const fs::path moved = outside.path() / "moved";
    Harness h;
    four_folders(h.repo);
    write_ops_test::refresh_index(h.repo);
    git_logic::worktree::WorktreeWriterTestHooks hooks;
    hooks.before_rename = in_folder_at(inode_of(h.repo.path() / "d3"), 10, [&](int dir, const char* now, const std::string&) {
        fs::rename(h.repo.path() / "d1", moved);
        fs::create_directory_symlink(moved, h.repo.path() / "d1");
        ::unlinkat(dir, now, 0);
    });
    const ScopedHooks scoped(std::move(hooks));

    auto run = run_operation(h, switch_to("other"));
    ASSERT_FALSE(run.result.has_value());
    const std::string text = error_text(run.result);
    EXPECT_NE(text.find("Failed to write 'd3/f09'"), std::string::npos) << text;
    EXPECT_NE(text.find("The files written were put back, except 'd1/f29', 'd1/f28', 'd1/f27', 'd1/f26', 'd1/f25' and "
                        "25 more: `git reset --hard` restores them"),
              std::string::npos)
        << text;
    EXPECT_TRUE(fs::is_symlink(h.repo.path() / "d1"));
    for (int f = 0; f < 30; ++f) {
        const std::string path = file_name(2, f);
        EXPECT_EQ(h.repo.read_file(path), "main " + path + "\n");
    }
    EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
}

// 80 files under a required smudge filter, checked out before the filter was configured (so they
// hold bytes a fresh smudge would not write, and are clean all the same); the switch's smudge
// fails on the last one. The put-back gives back the very files that stood there, bytes and
// inodes, so the status stays clean and nothing is rewritten through the filter.
TEST(WorktreeWriterTakeBack, AFailedSwitchGivesBackTheVeryFiles) {
    for (const bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threads" : "one thread");
        test_support::TempDir scripts{"stravel-filter"};
        const fs::path smudge = scripts.path() / "smudge.sh";
        const fs::path clean = scripts.path() / "clean.sh";
        std::ofstream(smudge) << "#!/bin/sh\ninput=$(cat)\ncase \"$input\" in *fail*) exit 1;; esac\nprintf 'S:%s\\n' \"$input\"\n";
        std::ofstream(clean) << "#!/bin/sh\nsed 's/^S://'\n";
        fs::permissions(smudge, fs::perms::owner_all);
        fs::permissions(clean, fs::perms::owner_all);
        Harness h;
        h.repo.write_file(".gitattributes", "*.t filter=x\n");
        for (int i = 0; i < 80; ++i) h.repo.write_file(fmt::format("d/f{:02}.t", i), fmt::format("main {}\n", i));
        h.repo.commit_all("base");
        h.repo.branch("other");
        h.repo.checkout("other");
        for (int i = 0; i < 80; ++i) h.repo.write_file(fmt::format("d/f{:02}.t", i), i == 79 ? "fail\n" : fmt::format("other {}\n", i));
        h.repo.commit_all("other");
        h.repo.checkout("main");
        h.repo.git({"config", "filter.x.smudge", smudge.string()});
        h.repo.git({"config", "filter.x.clean", clean.string()});
        h.repo.git({"config", "filter.x.required", "true"});
        write_ops_test::refresh_index(h.repo);
        ASSERT_EQ(h.repo.status_porcelain(), "");
        const std::string index_before = h.repo.git({"ls-files", "-s", "--debug"});
        std::map<std::string, std::pair<std::string, ino_t>> before;
        for (int i = 0; i < 80; ++i) {
            const std::string path = fmt::format("d/f{:02}.t", i);
            before[path] = {h.repo.read_file(path), inode_of(h.repo.path() / path)};
        }
        git_logic::worktree::WorktreeWriterTestHooks hooks;
        hooks.threaded = threaded;
        hooks.before_rename = [](int, const char*) {};
        const ScopedHooks scoped(std::move(hooks));

        auto run = run_operation(h, switch_to("other"));
        ASSERT_FALSE(run.result.has_value());
        const std::string text = error_text(run.result);
        EXPECT_NE(text.find("The files written were put back"), std::string::npos) << text;
        EXPECT_EQ(text.find("except"), std::string::npos) << text;
        for (const auto& [path, was] : before) {
            EXPECT_EQ(h.repo.read_file(path), was.first) << path;
            EXPECT_EQ(inode_of(h.repo.path() / path), was.second) << path;
        }
        EXPECT_EQ(h.repo.git({"ls-files", "-s", "--debug"}), index_before);
        EXPECT_EQ(h.repo.status_porcelain(), "");
        EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    }
}

// A landing thread whose work throws (here the hook, before d2's 5th rename) ends the switch with
// a failure that names the file, instead of leaving the writer waiting for it; what landed is put
// back, and the file cut short leaves no temporary.
TEST(WorktreeWriterTakeBack, WorkThatThrowsOnALandingThreadFailsTheWrite) {
    Harness h;
    four_folders(h.repo);
    write_ops_test::refresh_index(h.repo);
    const replay_test::RepoSnapshot before = replay_test::snapshot(h.repo);
    git_logic::worktree::WorktreeWriterTestHooks hooks;
    hooks.threaded = true;
    hooks.before_rename = in_folder_at(inode_of(h.repo.path() / "d2"), 5, [](int, const char*, const std::string&) {
        throw std::runtime_error("out of memory, say");
    });
    const ScopedHooks scoped(std::move(hooks));

    auto run = run_operation(h, switch_to("other"));
    ASSERT_FALSE(run.result.has_value());
    const std::string text = error_text(run.result);
    EXPECT_NE(text.find("Failed to write 'd2/f00': out of memory, say. The files written were put back"), std::string::npos)
        << text;
    replay_test::expect_unchanged(before, h.repo);
}

namespace {

// The descriptors this process may open, lowered for one scope to `more` above those open now.
struct FewDescriptors {
    rlimit before{};
    explicit FewDescriptors(rlim_t more) {
        ::getrlimit(RLIMIT_NOFILE, &before);
        const auto open_now = static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
        rlimit lowered = before;
        lowered.rlim_cur = open_now + more;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &before); }
};

}  // namespace

// "deep" adds a file at every 12th of 96 nested folders (built by git fast-import; libgit2 reads a
// working tree no deeper than 100 folders, so the switch back is still possible). With 48
// descriptors to spare, a switch there and back ends as git's on a twin, and so does one that
// fails at its last file and is put back: the writer holds a few descriptors however deep the
// path, and walks up as it walked down.
TEST(WorktreeWriterTakeBack, ADeepTreeTakesAFewDescriptors) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing at the last file" : "there and back");
        Harness h;
        h.repo.write_file("top", "t\n");
        h.repo.commit_all("base");
        std::string stream = "commit refs/heads/deep\ncommitter A <a@example.com> 0 +0000\ndata 4\ndeep\nfrom " +
                             h.repo.rev_parse("HEAD") + "\n";
        std::string folder;
        for (int level = 1; level <= 96; ++level) {
            folder += "d/";
            if (level % 12 == 0) stream += "M 100644 inline " + folder + "f\ndata 2\nx\n";
        }
        ASSERT_EQ(h.repo.git_result({"fast-import", "--quiet"}, stream + "\n").exit_code, 0);
        write_ops_test::refresh_index(h.repo);
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());
        const replay_test::RepoSnapshot before = replay_test::snapshot(h.repo);
        git_logic::worktree::WorktreeWriterTestHooks hooks;
        if (failing)
            hooks.before_rename = [seen = 0](int dir, const char* temporary) mutable {
                if (++seen == 8) ::unlinkat(dir, temporary, 0);
            };
        const ScopedHooks scoped(std::move(hooks));
        // (The comparisons below walk the tree with a descriptor per folder: only the writes are bounded.)
        const auto bounded = [&h](sc::RepositoryCommand command) {
            const FewDescriptors few(48);
            return run_operation(h, std::move(command));
        };

        auto there = bounded(rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/deep")}});
        if (failing) {
            ASSERT_FALSE(there.result.has_value());
            EXPECT_NE(error_text(there.result).find("The files written were put back"), std::string::npos)
                << error_text(there.result);
            EXPECT_EQ(error_text(there.result).find("except"), std::string::npos) << error_text(there.result);
            replay_test::expect_unchanged(before, h.repo);
            continue;
        }
        ASSERT_EQ(there.result, RunOutcome::Completed) << error_text(there.result);
        ASSERT_EQ(twin.repo().git_result({"switch", "-q", "deep"}).exit_code, 0);
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
        EXPECT_EQ(replay_test::files_below(h.repo.path(), h.repo.git_dir()),
                  replay_test::files_below(twin.repo().path(), twin.repo().git_dir()));
        auto back = bounded(switch_to("main"));
        ASSERT_EQ(back.result, RunOutcome::Completed) << error_text(back.result);
        replay_test::expect_unchanged(before, h.repo);
    }
}
