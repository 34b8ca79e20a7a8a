// A filter's output beyond the memory bound is kept in a temporary file of the Git directory that
// no name reaches and no child inherits, gone once the file is written or the work ends another
// way; the output may come to the free room there, and past it the file fails with the reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../operations/commit_ops_test_support.hpp"
#include "../operations/filter_process_script.hpp"
#include "filter_test_util.hpp"
#include "git_logic/filters/filter_output.hpp"
#include "hang_guard.hpp"

using namespace commit_ops_test;
using namespace filter_test;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLarge = std::size_t{20} << 20;  // beyond the memory bound

// The descriptors of this process that are files of `git_dir`, the index's lock and the object
// store left aside, with whether each is close-on-exec.
struct HeldFile {
    std::string target;
    bool cloexec = false;
};
std::vector<HeldFile> files_held_in(const fs::path& git_dir) {
    std::vector<HeldFile> held;
    const std::string prefix = fs::canonical(git_dir).string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (ec || target.rfind(prefix, 0) != 0) continue;
        if (target.rfind(prefix + "objects/", 0) == 0 || target.rfind(prefix + "index.lock", 0) == 0) continue;
        std::ifstream info(fs::path("/proc/self/fdinfo") / entry.path().filename());
        std::string line;
        unsigned flags = 0;
        while (std::getline(info, line))
            if (line.rfind("flags:", 0) == 0) flags = static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
        held.push_back({target, (flags & O_CLOEXEC) != 0});
    }
    return held;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// 20 MiB of "x", then "end" once `go` is written (after telling `ready`; none: at once).
std::string large_output_command(const fs::path& ready = {}, const fs::path& go = {}) {
    std::string pause;
    if (!ready.empty()) pause = "echo ready > '" + ready.string() + "'; read go < '" + go.string() + "'; ";
    return "cat > /dev/null; head -c " + std::to_string(kLarge) + " /dev/zero | tr '\\0' x; " + pause + "echo end";
}

}  // namespace

// A smudge (a switch) and a clean (a commit) whose command gives 20 MiB: while the command still
// runs the output is in an unnamed close-on-exec file of the Git directory; once it ends the file
// is written (the commit made) as git writes (makes) it, or, cancelled, everything is as before;
// either way nothing of the temporary stays.
TEST(FilterOutput, ALargeOutputIsKeptInAnUnnamedFileOfTheGitDirectoryAndGoneAfter) {
    struct Case {
        const char* name;
        bool commit;
        bool cancel;
    };
    const std::vector<Case> cases{
        {"a switch through a smudge command", false, false},
        {"a switch through a smudge command, cancelled", false, true},
        {"a commit through a clean command", true, false},
        {"a commit through a clean command, cancelled", true, true},
    };
    const std::vector<std::string> files{"a.t"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        build_filtered_branch(h.repo, files);
        if (c.commit) {
            h.repo.checkout("other");
            h.repo.write_file("a.t", "changed\n");
        }
        const std::string setting = c.commit ? "filter.p.clean" : "filter.p.smudge";
        Twin twin(h.repo);
        // Written well before: no status reads it again for a racy time stamp.
        const auto past = fs::file_time_type::clock::now() - std::chrono::seconds(100);
        for (const test_support::TempRepo* r : std::initializer_list<const test_support::TempRepo*>{&h.repo, &twin.repo()})
            if (c.commit) fs::last_write_time(r->path() / "a.t", past);
        twin.repo().git({"config", setting, large_output_command()});
        const fs::path pauses = h.repo.git_dir() / "pauses";
        fs::create_directories(pauses);
        ASSERT_EQ(::mkfifo((pauses / "ready").c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((pauses / "go").c_str(), 0600), 0);
        h.repo.git({"config", setting, large_output_command(pauses / "ready", pauses / "go")});
        const RepositoryState before(h.repo, files);
        const std::vector<std::string> git_dir_before = names_in(h.repo.git_dir());

        const HangGuard guard(c.name);
        sc::RepositoryCommand command = rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}};
        if (c.commit) command = rc::StageAndCommit{{sc::CommitMessage{"Commit title", std::nullopt}, {whole("a.t")}}};
        h.metadata = make_operation_metadata(sc::operation_type_of(command));
        auto setup = h.setup();
        setup.commit_cache = git_logic::history::make_commit_cache();
        auto task = spawn_operation(std::move(command), std::move(setup));
        std::string line;
        std::getline(std::ifstream(pauses / "ready"), line);  // 20 MiB given, the command waits
        ASSERT_EQ(line, "ready");

        const std::vector<HeldFile> held = files_held_in(h.repo.git_dir());
        EXPECT_EQ(held.size(), 1u) << "the output is not kept in a file of the Git directory";
        for (const HeldFile& file : held) {
            EXPECT_NE(file.target.find("(deleted)"), std::string::npos) << file.target << " has a name";
            EXPECT_TRUE(file.cloexec) << file.target << " would be inherited by a child";
        }

        if (c.cancel) h.cancel();
        else std::ofstream(pauses / "go") << "go\n";
        auto joined = task.join();
        ASSERT_TRUE(joined.has_value());
        EXPECT_TRUE(files_held_in(h.repo.git_dir()).empty()) << "the temporary outlived the work";
        EXPECT_EQ(names_in(h.repo.git_dir()), git_dir_before);
        // git's status would run the paused command again.
        h.repo.git({"config", "--unset", setting});
        if (c.cancel) {
            ASSERT_TRUE(*joined) << error_text(*joined);
            EXPECT_EQ(**joined, RunOutcome::Cancelled);
            EXPECT_EQ(RepositoryState(h.repo, files), before);
            continue;
        }
        ASSERT_TRUE(*joined && **joined == RunOutcome::Completed) << error_text(*joined);
        if (c.commit) {
            twin.repo().git({"add", "a.t"});
            twin.repo().git({"commit", "-q", "-m", "Commit title"});
            twin.repo().git({"config", "--unset", setting});
            EXPECT_EQ(commit_outcome(h.repo), commit_outcome(twin.repo()));
            EXPECT_EQ(h.repo.git({"cat-file", "-s", "HEAD:a.t"}), std::to_string(kLarge + 4));
        } else {
            twin.repo().git({"switch", "-q", "other"});
            twin.repo().git({"config", "--unset", setting});
            // Where a.t was written in the same tick as the index, status reads it again: its
            // clean command gives back the blob the smudge started from, so what status says does
            // not hang on whether the time stamps met.
            for (const test_support::TempRepo* r :
                 std::initializer_list<const test_support::TempRepo*>{&h.repo, &twin.repo()})
                r->git({"config", "filter.p.clean", "cat > /dev/null; printf 'line1\\n'"});
            EXPECT_TRUE(h.repo.read_file("a.t") == twin.repo().read_file("a.t")) << "not the bytes git writes";
            EXPECT_EQ(h.repo.read_file("a.t").size(), kLarge + 4);
            EXPECT_EQ(RepositoryState(h.repo, files), RepositoryState(twin.repo(), files));
        }
    }
}

// An endless smudge (a command, a process) against a free room of 24 MiB: the required filter
// fails the switch with the reason, the working tree and index stay as before, and no temporary
// stays.
TEST(FilterOutput, AnEndlessSmudgeFailsItsFileAtTheFreeRoomWithTheReason) {
    const std::vector<std::string> files{"a.t", "f.t"};
    git_logic::filters::set_free_room_for_tests(std::uint64_t{24} << 20);
    for (const bool process : {false, true}) {
        SCOPED_TRACE(process ? "a process" : "a smudge command");
        Harness h;
        build_filtered_branch(h.repo, files);
        const fs::path script = write_process_filter(h.repo.git_dir());
        if (process) h.repo.git({"config", "filter.p.process", process_filter_command(script, "endless")});
        else h.repo.git({"config", "filter.p.smudge", "cat > /dev/null; exec yes"});
        h.repo.git({"config", "filter.p.required", "true"});
        const RepositoryState before(h.repo, files);
        const std::vector<std::string> git_dir_before = names_in(h.repo.git_dir());
        OperationRun run{RunOutcome::Completed, {}, {}, {}};
        {
            const HangGuard guard("a switch through a smudge without end");
            run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}});
        }
        ASSERT_FALSE(run.result) << "the switch was taken";
        const std::string error = error_text(run.result);
        EXPECT_NE(error.find(": smudge filter p failed: "), std::string::npos) << error;
        EXPECT_NE(error.find("than the disk holding the repository has room for (25165824 bytes free)"), std::string::npos)
            << error;
        EXPECT_EQ(RepositoryState(h.repo, files), before);
        EXPECT_TRUE(files_held_in(h.repo.git_dir()).empty());
        EXPECT_EQ(names_in(h.repo.git_dir()), git_dir_before);
    }
    git_logic::filters::set_free_room_for_tests(std::nullopt);
}
