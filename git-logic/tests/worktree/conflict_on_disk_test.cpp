// A paused rewrite's conflict written to disk with Git's sequencer files: git sees a
// cherry-pick in progress, and its own --continue and --abort work on what we wrote.
#include <gtest/gtest.h>

#include "git_logic/worktree/writer/worktree_writer.hpp"

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <regex>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/commits/commit_message.hpp"
#include "git_logic/history/commit_cache.hpp"
#include "git_logic/sequencer/external_operation_state.hpp"
#include "git_logic/sequencer/replay.hpp"
#include "git_logic/sequencer/sequence_abort.hpp"
#include "git_logic/sequencer/sequencer_state.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "git_logic/worktree/merge_to_disk.hpp"

namespace {

using namespace write_ops_test;
namespace sc = shared_contracts;
using test_support::TempRepo;

std::string numbered(int n, std::string_view tag) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::string(tag) + " " + std::to_string(i) + "\n";
    return s;
}

sc::OperationMetadata metadata() { return sc::OperationMetadata{"CherryPick-x", sc::OperationType::CherryPick, true}; }

// main at m1 changed line 3 of mm.txt; feature's f1 is clean to pick, f2 conflicts, f3 is clean.
struct PausedPick {
    TempRepo repo;
    std::string base, m1, f1, f2, f3;
    PausedPick() {
        repo.write_file("mm.txt", numbered(10, "line"));
        repo.write_file("other.txt", "other\n");
        base = repo.commit_all("base");
        repo.branch("feature");
        repo.write_file("mm.txt", numbered(10, "line").replace(14, 6, "main 3"));
        m1 = repo.commit_all("main change");
        repo.checkout("feature");
        f1 = repo.commit_file("other.txt", "other changed\n", "feature one");
        repo.write_file("mm.txt", numbered(10, "line").replace(14, 6, "feat 3"));
        f2 = repo.commit_all("feature two\n\nbody of two");
        f3 = repo.commit_file("third.txt", "third\n", "feature three");
        repo.checkout("main");
    }
};

// Our side of a pick of f1..f3 onto main: f1 replays in memory, f2 conflicts and goes to disk.
struct OursOnDisk {
    std::string tip;  // the commit built from f1
};
OursOnDisk put_conflict_on_disk(const PausedPick& p) {
    auto handle = open_repo(p.repo.path());
    git_logic::history::CommitCache cache;
    const auto m1 = record(handle.get(), p.m1);
    auto first = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), p.f1), m1, cache);
    EXPECT_TRUE(first.has_value());
    const auto tip = std::get<git_logic::sequencer::rebase_outcome::Committed>(*first).commit;
    const auto f2 = record(handle.get(), p.f2);
    auto second = git_logic::sequencer::rebase_commit_in_memory(handle.get(), f2, tip, cache);
    EXPECT_TRUE(second.has_value() && std::holds_alternative<git_logic::sequencer::rebase_outcome::Conflicted>(*second));

    sc::concurrency::QueueSender<sc::ProcessorStatus> no_status;
    const auto f1 = record(handle.get(), p.f1);
    auto disk = git_logic::worktree::checkout_merge_to_disk(handle.get(), tip, f2, &f1, no_status, metadata());
    EXPECT_TRUE(disk.has_value()) << disk.error().display();
    const std::vector<sc::CachedCommit> remaining = {f2, record(handle.get(), p.f3)};
    auto seq = git_logic::sequencer::write_sequencer_state(handle.get(), remaining, tip, oid(p.m1), "refs/heads/main",
                                         git_logic::commits::format_commit_message({f2.title, f2.body}));
    EXPECT_TRUE(seq.has_value()) << seq.error().display();
    return {tip.id.to_hex()};
}

std::string normalise_theirs_label(const std::string& text) {
    return std::regex_replace(text, std::regex(">>>>>>> [^\n]*"), ">>>>>>> THEIRS");
}

TEST(ConflictOnDisk, MatchesGitsOwnCherryPickStop) {
    PausedPick p;
    Twin twin(p.repo);
    const auto ours = put_conflict_on_disk(p);

    auto git = twin.repo().git_result({"cherry-pick", p.f1, p.f2, p.f3});
    ASSERT_NE(git.exit_code, 0) << "git was expected to stop on the conflict";

    EXPECT_EQ(normalise_theirs_label(p.repo.read_file("mm.txt")), normalise_theirs_label(twin.repo().read_file("mm.txt")));
    EXPECT_NE(p.repo.read_file("mm.txt").find(">>>>>>> " + p.f2.substr(0, 7) + " (feature two)\n"), std::string::npos);
    EXPECT_NE(p.repo.read_file("mm.txt").find("<<<<<<< HEAD\n"), std::string::npos);
    EXPECT_EQ(p.repo.git({"ls-files", "-u"}), twin.repo().git({"ls-files", "-u"}));
    EXPECT_EQ(p.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
    EXPECT_EQ(p.repo.status_porcelain(), twin.repo().status_porcelain());
    EXPECT_EQ(p.repo.read_file("other.txt"), "other changed\n");

    // HEAD is detached at the tip built so far; the branch has not moved.
    EXPECT_EQ(p.repo.head(), ours.tip);
    EXPECT_NE(p.repo.git_result({"symbolic-ref", "-q", "HEAD"}).exit_code, 0);
    EXPECT_EQ(p.repo.rev_parse("refs/heads/main"), p.m1);
    // git tells a sequence of picks in progress, as it does for its own stop.
    for (const TempRepo* r : std::array<const TempRepo*, 2>{&p.repo, &twin.repo()})
        EXPECT_NE(r->git({"status"}).find("Cherry-pick currently in progress."), std::string::npos)
            << r->git({"status"});
}

TEST(ConflictOnDisk, GitCherryPickContinueFinishesThePick) {
    PausedPick p;
    const auto ours = put_conflict_on_disk(p);
    p.repo.write_file("mm.txt", numbered(10, "line").replace(14, 6, "both 3"));
    p.repo.git({"add", "mm.txt"});
    auto r = p.repo.git_result({"cherry-pick", "--continue"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(p.repo.git({"log", "--format=%s", "-3"}), "feature three\nfeature two\nfeature one");
    EXPECT_EQ(p.repo.git({"log", "-1", "--format=%B", "HEAD~1"}), "feature two\n\nbody of two");
    EXPECT_EQ(p.repo.rev_parse("HEAD~2"), ours.tip);
    EXPECT_EQ(p.repo.read_file("third.txt"), "third\n");
    EXPECT_FALSE(std::filesystem::exists(p.repo.git_dir() / "sequencer"));
    EXPECT_FALSE(std::filesystem::exists(p.repo.git_dir() / "CHERRY_PICK_HEAD"));
    EXPECT_EQ(p.repo.status_porcelain(), "");
}

TEST(ConflictOnDisk, GitCherryPickAbortReturnsToTheOriginalHead) {
    PausedPick p;
    put_conflict_on_disk(p);
    auto r = p.repo.git_result({"cherry-pick", "--abort"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(p.repo.head(), p.m1);
    EXPECT_EQ(p.repo.rev_parse("refs/heads/main"), p.m1);
    EXPECT_EQ(p.repo.status_porcelain(), "");
    EXPECT_EQ(p.repo.read_file("other.txt"), "other\n");
    EXPECT_FALSE(std::filesystem::exists(p.repo.git_dir() / "CHERRY_PICK_HEAD"));
    EXPECT_FALSE(std::filesystem::exists(p.repo.git_dir() / "sequencer"));
}

TEST(ConflictOnDisk, HeadAlreadyAtOursStaysAttached) {
    PausedPick p;
    auto handle = open_repo(p.repo.path());
    const auto m1 = record(handle.get(), p.m1);
    const auto f2 = record(handle.get(), p.f2);
    const auto f1 = record(handle.get(), p.f1);
    sc::concurrency::QueueSender<sc::ProcessorStatus> no_status;
    auto r = git_logic::worktree::checkout_merge_to_disk(handle.get(), m1, f2, &f1, no_status, metadata());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(p.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(p.repo.git({"ls-files", "-u", "--", "mm.txt"}).empty(), false);
}

TEST(ConflictOnDisk, DirtyTreeIsRefusedBeforeAnythingChanges) {
    PausedPick p;
    p.repo.write_file("stray.txt", "stray\n");
    auto handle = open_repo(p.repo.path());
    git_logic::history::CommitCache cache;
    const auto m1 = record(handle.get(), p.m1);
    auto first = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), p.f1), m1, cache);
    ASSERT_TRUE(first.has_value());
    const auto tip = std::get<git_logic::sequencer::rebase_outcome::Committed>(*first).commit;
    const auto f2 = record(handle.get(), p.f2);
    const auto f1 = record(handle.get(), p.f1);
    const auto index = file_bytes(p.repo.git_dir() / "index");
    sc::concurrency::QueueSender<sc::ProcessorStatus> no_status;
    auto r = git_logic::worktree::checkout_merge_to_disk(handle.get(), tip, f2, &f1, no_status, metadata());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), sc::BackendError::generic(git_logic::worktree::kDirtyCheckoutRefusal));
    EXPECT_EQ(p.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(p.repo.head(), p.m1);
    EXPECT_EQ(file_bytes(p.repo.git_dir() / "index"), index);
    EXPECT_EQ(p.repo.status_porcelain(), "?? stray.txt\n");
}

TEST(SequencerState, FileContents) {
    TempRepo repo;
    const auto a = repo.commit_file("a.txt", "a\n", "first title\n\nbody");
    const auto b = repo.commit_empty("second");
    auto handle = open_repo(repo.path());
    auto ra = record(handle.get(), a);
    auto rb = record(handle.get(), b);
    rb.title = "";  // a commit without a title
    const std::vector<sc::CachedCommit> remaining = {ra, rb};
    auto r = git_logic::sequencer::write_sequencer_state(handle.get(), remaining, rb, oid(a), "refs/heads/main", "msg\xe9 bytes");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto dir = repo.git_dir();
    EXPECT_EQ(file_bytes(dir / "sequencer/todo"), "pick " + a + " first title\npick " + b + " \n");
    EXPECT_EQ(file_bytes(dir / "sequencer/head"), a + "\n");
    EXPECT_EQ(file_bytes(dir / "sequencer/abort-safety"), b + "\n");
    EXPECT_EQ(file_bytes(dir / "sequencer/opts").size(), 75u);
    EXPECT_EQ(file_bytes(dir / "sequencer/opts"),
              "[options]\n\tallow-empty = true\n\tkeep-redundant-commits = true\n\tmainline = 1\n");
    EXPECT_EQ(file_bytes(dir / "sequencer/original-head-ref"), "refs/heads/main\n");
    EXPECT_EQ(file_bytes(dir / "CHERRY_PICK_HEAD"), a + "\n");
    EXPECT_EQ(file_bytes(dir / "MERGE_MSG"), "msg\xe9 bytes");

    // With nothing left, the five sequencer files only.
    TempRepo empty;
    const auto c = empty.commit_file("c.txt", "c\n", "c");
    auto handle2 = open_repo(empty.path());
    auto r2 = git_logic::sequencer::write_sequencer_state(handle2.get(), {}, record(handle2.get(), c), oid(c), "HEAD", "unused");
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(file_bytes(empty.git_dir() / "sequencer/todo"), "");
    for (const char* f : {"head", "abort-safety", "opts", "original-head-ref"})
        EXPECT_TRUE(std::filesystem::exists(empty.git_dir() / "sequencer" / f)) << f;
    EXPECT_FALSE(std::filesystem::exists(empty.git_dir() / "CHERRY_PICK_HEAD"));
    EXPECT_FALSE(std::filesystem::exists(empty.git_dir() / "MERGE_MSG"));
}

// Each state file appears whole, renamed into place from a temporary file beside it (never
// written in place, so a reader or a kill sees the old file or the whole new one). A new
// sequencer folder appears complete, renamed into place; in a folder left by an earlier pause,
// sequencer/head and abort-safety are replaced first. Stopped at any moment, the state is one
// that both aborts read. The kernel queues the events as the calls happen, so they are all there
// when the write returns.
TEST(SequencerState, EachFileAppearsWholeStartFirst) {
    struct Case {
        const char* name;
        bool folder_exists;
        std::vector<std::string> renamed;
    };
    const std::vector<Case> cases{
        {"new folder", false, {"sequencer", "CHERRY_PICK_HEAD", "MERGE_MSG"}},
        {"folder of an earlier pause", true,
         {"sequencer/head", "sequencer/abort-safety", "sequencer/opts", "sequencer/original-head-ref", "sequencer/todo",
          "CHERRY_PICK_HEAD", "MERGE_MSG"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        const auto a = repo.commit_file("a.txt", "a\n", "a");
        const auto dir = repo.git_dir();
        if (c.folder_exists) std::filesystem::create_directories(dir / "sequencer");
        const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(events, 0);
        const int git_dir_watch = ::inotify_add_watch(events, dir.c_str(), IN_MODIFY | IN_MOVED_TO);
        const int sequencer_watch =
            c.folder_exists ? ::inotify_add_watch(events, (dir / "sequencer").c_str(), IN_MODIFY | IN_MOVED_TO) : -2;
        ASSERT_GE(git_dir_watch, 0);
        ASSERT_NE(sequencer_watch, -1);

        auto handle = open_repo(repo.path());
        const std::vector<sc::CachedCommit> remaining = {record(handle.get(), a)};
        auto r = git_logic::sequencer::write_sequencer_state(handle.get(), remaining, remaining[0], oid(a), "refs/heads/main", "m");
        ASSERT_TRUE(r.has_value()) << r.error().display();

        std::vector<std::string> renamed, written_in_place;
        alignas(inotify_event) char buffer[16384];
        for (ssize_t n; (n = ::read(events, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                const std::string name = event->len > 0 ? event->name : "";
                if (name.find(".tmp-") != std::string::npos || name.starts_with("index")) continue;
                const std::string path = (event->wd == sequencer_watch ? "sequencer/" : "") + name;
                (event->mask & IN_MOVED_TO ? renamed : written_in_place).push_back(path);
            }
        }
        ::close(events);
        EXPECT_EQ(renamed, c.renamed);
        EXPECT_EQ(written_in_place, std::vector<std::string>{});
        for (const auto& folder : {dir, dir / "sequencer"})
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
        EXPECT_EQ(file_bytes(dir / "sequencer/head"), a + "\n");
        EXPECT_EQ(file_bytes(dir / "sequencer/todo"), "pick " + a + " a\n");
    }
}

TEST(SequencerState, UnwritableDirectoryFailsWithContext) {
    TempRepo repo;
    const auto a = repo.commit_file("a.txt", "a\n", "a");
    repo.write_file(".git/sequencer", "a file where the folder should be");
    auto handle = open_repo(repo.path());
    const std::vector<sc::CachedCommit> remaining = {record(handle.get(), a)};
    auto r = git_logic::sequencer::write_sequencer_state(handle.get(), remaining, remaining[0], oid(a), "refs/heads/main", "m");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with(
        "An unexpected Git error occurred: Failed to create .git/sequencer directory: "))
        << r.error().display();
}

}  // namespace

namespace {

// A root commit's conflict goes to disk merged against the empty tree, as git does.
TEST(ConflictOnDisk, RootCommitConflictMatchesGit) {
    TempRepo repo;
    repo.write_file("a.txt", "main version\n");
    repo.write_file("other.txt", "kept\n");
    const auto main_tip = repo.commit_all("main");
    repo.git({"checkout", "-q", "--orphan", "root"});
    repo.git({"rm", "-rq", "--cached", "."});
    repo.remove_file("other.txt");
    const auto root = repo.commit_file("a.txt", "root version\n", "root commit");
    repo.checkout("main");
    Twin twin(repo);

    auto handle = open_repo(repo.path());
    sc::concurrency::QueueSender<sc::ProcessorStatus> no_status;
    auto r = git_logic::worktree::checkout_merge_to_disk(handle.get(), record(handle.get(), main_tip), record(handle.get(), root),
                                        nullptr, no_status, metadata());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_NE(twin.repo().git_result({"cherry-pick", root}).exit_code, 0);
    EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
    EXPECT_EQ(normalise_theirs_label(repo.read_file("a.txt")), normalise_theirs_label(twin.repo().read_file("a.txt")));
    EXPECT_EQ(repo.read_file("other.txt"), "kept\n");
}

}  // namespace

namespace {

// The markers are the bytes git's cherry-pick writes: theirs "<short> (<subject>)", and with
// diff3 the base "parent of" it.
TEST(ConflictOnDisk, MarkersAreTheBytesGitWrites) {
    {
        PausedPick p;
        p.repo.git({"config", "merge.conflictStyle", "diff3"});
        Twin twin(p.repo);
        put_conflict_on_disk(p);
        ASSERT_NE(twin.repo().git_result({"cherry-pick", p.f1, p.f2, p.f3}).exit_code, 0);
        EXPECT_EQ(p.repo.read_file("mm.txt"), twin.repo().read_file("mm.txt"));
        EXPECT_NE(p.repo.read_file("mm.txt").find("||||||| parent of " + p.f2.substr(0, 7) + " (feature two)\n"),
                  std::string::npos);
    }
    {
        TempRepo repo;
        repo.write_file("a.txt", "main version\n");
        const auto main_tip = repo.commit_all("main");
        repo.git({"checkout", "-q", "--orphan", "root"});
        const auto root = repo.commit_file("a.txt", "root version\n", "root commit");
        repo.checkout("main");
        Twin twin(repo);
        auto handle = open_repo(repo.path());
        sc::concurrency::QueueSender<sc::ProcessorStatus> no_status;
        ASSERT_TRUE(git_logic::worktree::checkout_merge_to_disk(handle.get(), record(handle.get(), main_tip),
                                                                record(handle.get(), root), nullptr, no_status, metadata())
                        .has_value());
        ASSERT_NE(twin.repo().git_result({"cherry-pick", root}).exit_code, 0);
        EXPECT_EQ(repo.read_file("a.txt"), twin.repo().read_file("a.txt"));
    }
}

}  // namespace

namespace {

// What a pause that was undone must give back: HEAD on main at m1, the index, every file, and
// no operation state (ORIG_HEAD may stay: git's own reset writes it too).
std::string undone_view(const TempRepo& repo, bool head_may_be_detached) {
    // git's abort leaves HEAD detached where ours re-attaches it: then only the commit counts.
    const std::string head_text = head_may_be_detached ? "" : repo.git_result({"symbolic-ref", "-q", "HEAD"}).out;
    std::string state;
    for (const char* f : {"CHERRY_PICK_HEAD", "MERGE_MSG", "sequencer", "REVERT_HEAD", "MERGE_HEAD"})
        if (std::filesystem::exists(repo.git_dir() / f)) state += std::string(f) + " ";
    return "HEAD " + head_text + repo.head() + "\nrefs\n" +
           repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}) + "\nindex\n" + repo.git({"ls-files", "-s"}) +
           "\nstatus\n" + repo.status_porcelain() + "\nfiles\n" + worktree_listing(repo) + "\nstate " + state;
}

}  // namespace

namespace {

enum class Interruption { Failure, Kill };

struct Stop {
    const char* name;
    std::optional<git_logic::worktree::DiskPauseStep> at;  // nothing: the pause completes
    Interruption how = Interruption::Failure;
    // Of the sequencer files, only these are on disk at the stop (a kill between two of them);
    // empty: all.
    std::vector<std::string> state_written = {};
};

// Runs the disk pause of f2 (f1 replayed in memory before it), with the sequencer state written
// where the replay engine writes it. Stopped at `stop.at` by a failure returned there, or by a
// kill: a child process runs the pause and ends at once at that point, leaving whatever a
// SIGKILL would leave (locks included).
void run_pause(const PausedPick& p, const Stop& stop) {
    const auto pause = [&]() -> bool {
        auto handle = open_repo(p.repo.path());
        git_logic::history::CommitCache cache;
        const auto m1 = record(handle.get(), p.m1);
        auto first = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), p.f1), m1, cache);
        if (!first) return false;
        const auto tip = std::get<git_logic::sequencer::rebase_outcome::Committed>(*first).commit;
        const auto f1 = record(handle.get(), p.f1);
        const auto f2 = record(handle.get(), p.f2);
        const std::vector<sc::CachedCommit> remaining = {f2, record(handle.get(), p.f3)};
        const auto at_step = [&](git_logic::worktree::DiskPauseStep step) -> sc::Result<void> {
            if (step == git_logic::worktree::DiskPauseStep::BeforeFirstWrite) {
                auto r = git_logic::sequencer::write_sequence_files(handle.get(), remaining, tip, oid(p.m1), "refs/heads/main");
                if (!r) return r;
                if (!stop.state_written.empty())
                    for (const char* f : {"head", "abort-safety", "opts", "original-head-ref", "todo"})
                        if (std::ranges::find(stop.state_written, f) == stop.state_written.end())
                            std::filesystem::remove(p.repo.git_dir() / "sequencer" / f);
            }
            if (step == stop.at) {
                if (stop.how == Interruption::Kill) ::_exit(0);
                return std::unexpected(sc::BackendError::generic("stopped here"));
            }
            if (step == git_logic::worktree::DiskPauseStep::IndexWritten)
                return git_logic::sequencer::write_pick_files(handle.get(), remaining, git_logic::commits::format_commit_message({f2.title, f2.body}));
            return {};
        };
        sc::concurrency::QueueSender<sc::ProcessorStatus> no_status;
        return git_logic::worktree::checkout_merge_to_disk(handle.get(), tip, f2, &f1, no_status, metadata(), at_step).has_value();
    };
    if (stop.how == Interruption::Failure) {
        EXPECT_EQ(pause(), !stop.at.has_value());
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        ::_exit(3);  // the kill point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace

// The pause writes the state naming its start before HEAD or any file changes, each state file
// whole, and holds the index lock from before its dirty check until the index is written.
// Stopped after any step, by a failure or by a kill, the repository is one that both our abort
// and `git cherry-pick --abort` put back where it was; a kill before the index is written leaves
// the index lock, as a killed git checkout does, and both aborts refuse until it is mended as
// the README says (remove the lock, `git reset --hard`).
TEST(ConflictOnDisk, InterruptedAtAnyStepBothAbortsUndoIt) {
    using enum git_logic::worktree::DiskPauseStep;
    const std::vector<Stop> stops = {
        {"killed after sequencer/head", BeforeFirstWrite, Interruption::Kill, {"head"}},
        {"killed after sequencer/abort-safety", BeforeFirstWrite, Interruption::Kill, {"head", "abort-safety"}},
        {"killed after the sequencer state", BeforeFirstWrite, Interruption::Kill},
        {"failed after the sequencer state", BeforeFirstWrite},
        {"killed after HEAD was detached", HeadDetached, Interruption::Kill},
        {"failed after HEAD was detached", HeadDetached},
        {"killed after the files, before the index", FilesWritten, Interruption::Kill},
        {"failed after the files, before the index", FilesWritten},
        {"killed after the index, before the pick files", IndexWritten, Interruption::Kill},
        {"failed after the index, before the pick files", IndexWritten},
        {"complete", std::nullopt},
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        PausedPick p;
        const auto original = undone_view(p.repo, false);
        run_pause(p, stop);
        const auto lock = p.repo.git_dir() / "index.lock";
        // The lock is taken before the dirty check and held until the index is written.
        const bool lock_left = stop.how == Interruption::Kill && stop.at != IndexWritten;
        EXPECT_EQ(std::filesystem::exists(lock), lock_left);
        auto handle = open_repo(p.repo.path());
        const auto our_abort = [&]() -> sc::Result<git_logic::sequencer::SequenceAbort> {
            auto parsed = git_logic::sequencer::parse_external_operation_state(handle.get());
            if (!parsed) return std::unexpected(parsed.error());
            const auto* sequence = std::get_if<git_logic::sequencer::external_state::CherryPickSequence>(&*parsed);
            if (sequence == nullptr) return std::unexpected(sc::BackendError::generic("no cherry-pick sequence"));
            return git_logic::sequencer::abort_sequence(handle.get(), {sequence->operation, sequence->original_head_oid,
                                                     sequence->original_head_ref});
        };
        if (lock_left) {
            const auto before = undone_view(p.repo, false);
            auto refused = our_abort();
            ASSERT_FALSE(refused.has_value());
            EXPECT_NE(refused.error().display().find("index.lock"), std::string::npos) << refused.error().display();
            EXPECT_EQ(undone_view(p.repo, false), before);
            // The mend: the pause started from a clean tree, so nothing of the user's is lost
            // (the files it was replacing, kept under the writer's temporary names, go too).
            std::filesystem::remove(lock);
            p.repo.git({"reset", "-q", "--hard"});
            for (const auto& entry : std::filesystem::recursive_directory_iterator(p.repo.path()))
                if (entry.path().filename().string().starts_with(git_logic::worktree::kWriterTemporaryPrefix))
                    std::filesystem::remove(entry.path());
        }
        Twin twin(p.repo);
        refresh_index(twin.repo());

        // Ours: what the abort operation does with the state it reads.
        auto aborted = our_abort();
        ASSERT_TRUE(aborted.has_value()) << aborted.error().display();
        EXPECT_EQ(undone_view(p.repo, false), original);

        // git's: HEAD may stay detached at the original commit, everything else as it was.
        auto git = twin.repo().git_result({"cherry-pick", "--abort"});
        EXPECT_EQ(git.exit_code, 0) << git.err;
        EXPECT_EQ(undone_view(twin.repo(), true), undone_view(p.repo, true));
    }
}

// Another program holding the index refuses the disk checkout before HEAD, the state files or
// any file changes; once it lets go, the same checkout succeeds.
TEST(ConflictOnDisk, HeldIndexLockChangesNothing) {
    PausedPick p;
    auto handle = open_repo(p.repo.path());
    git_logic::history::CommitCache cache;
    const auto m1 = record(handle.get(), p.m1);
    auto first = git_logic::sequencer::rebase_commit_in_memory(handle.get(), record(handle.get(), p.f1), m1, cache);
    ASSERT_TRUE(first.has_value());
    const auto tip = std::get<git_logic::sequencer::rebase_outcome::Committed>(*first).commit;
    const auto f1 = record(handle.get(), p.f1);
    const auto f2 = record(handle.get(), p.f2);
    const auto before = undone_view(p.repo, false);
    const auto index = file_bytes(p.repo.git_dir() / "index");
    p.repo.write_file(".git/index.lock", "");
    sc::concurrency::QueueSender<sc::ProcessorStatus> no_status;
    bool state_written = false;
    const auto at_step = [&](git_logic::worktree::DiskPauseStep) -> sc::Result<void> {
        state_written = true;
        return {};
    };
    auto r = git_logic::worktree::checkout_merge_to_disk(handle.get(), tip, f2, &f1, no_status, metadata(), at_step);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("index.lock"), std::string::npos) << r.error().display();
    EXPECT_FALSE(state_written);
    std::filesystem::remove(p.repo.git_dir() / "index.lock");
    EXPECT_EQ(undone_view(p.repo, false), before);
    EXPECT_EQ(file_bytes(p.repo.git_dir() / "index"), index);

    auto rerun = git_logic::worktree::checkout_merge_to_disk(handle.get(), tip, f2, &f1, no_status, metadata(), at_step);
    ASSERT_TRUE(rerun.has_value()) << rerun.error().display();
    EXPECT_EQ(p.repo.head(), tip.id.to_hex());
    EXPECT_FALSE(p.repo.git({"ls-files", "-u"}).empty());
}


namespace {

// A file meeting a folder of the same name, where libgit2's merge would put both at stage 0 (a
// sibling sorting between `d` and `d/` changed): on disk the clash is a conflict as git stops
// with one, the folder's file staged and the file at its side's stage.
TEST(ConflictOnDisk, FileMeetingAFolderStopsAsGitDoes) {
    TempRepo repo;
    repo.write_file("d-x", "x\n");
    const auto base = repo.commit_all("base");
    repo.branch("target");
    const auto pick = repo.commit_file("d", "file d\n", "add file d");
    repo.checkout("target");
    repo.write_file("d/z", "z\n");
    repo.write_file("d.txt", "sibling\n");
    const auto onto = repo.commit_all("folder d");
    Twin twin(repo);

    auto handle = open_repo(repo.path());
    sc::concurrency::QueueSender<sc::ProcessorStatus> no_status;
    const auto ancestor = record(handle.get(), base);
    auto disk = git_logic::worktree::checkout_merge_to_disk(handle.get(), record(handle.get(), onto), record(handle.get(), pick),
                                           &ancestor, no_status, metadata());
    ASSERT_TRUE(disk.has_value()) << disk.error().display();

    auto git = twin.repo().git_result({"cherry-pick", pick});
    ASSERT_NE(git.exit_code, 0) << "git was expected to stop on the conflict";
    EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
    EXPECT_EQ(repo.status_porcelain(), twin.repo().status_porcelain());
    EXPECT_EQ(worktree_listing(repo), worktree_listing(twin.repo()));
}

}  // namespace
