// A filter whose output has no end, under an address-space limit far below its output bound:
// running out of memory fails that file with a message (the operation's failure), and never
// escapes as an exception that would end the process or lock the back end. Run in a child
// process with the limit set (setrlimit), as a machine short of memory would run it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../operations/filter_process_script.hpp"
#include "git_logic/filters/filter_command.hpp"
#include "git_logic/filters/filter_processes.hpp"
#include "test_support/temp_repo.hpp"

namespace {

namespace fs = std::filesystem;

std::uint64_t address_space_in_use() {
    unsigned long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// In a child limited to what it uses now and 512 MB more: 0 when `run` says the file failed
// with a message that names memory; the child's status otherwise.
template <class Run>
int status_under_address_limit(Run run) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlim_t limit = address_space_in_use() + (std::uint64_t{512} << 20);
        const rlimit bound{limit, limit};
        if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(90);
        const git_logic::filters::FilterResult result = run();
        if (result.content) ::_exit(91);
        ::_exit(result.problem.find("memory") != std::string::npos ? 0 : 92);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(FilterMemory, AnEndlessFilterUnderAnAddressLimitFailsItsFileNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator ends the process on an allocation it cannot make, where the
    // ordinary operator new throws the std::bad_alloc this test is about.
    GTEST_SKIP() << "needs a build without AddressSanitizer";
#endif
    test_support::TempRepo repo;
    const fs::path script = write_process_filter(repo.git_dir());
    const std::string folder = repo.path().string();
    const int one_shot = status_under_address_limit([&] {
        return git_logic::filters::run_filter_command("yes", folder, "x\n", {}, "f.t", UINT64_MAX);
    });
    EXPECT_TRUE(WIFEXITED(one_shot) && WEXITSTATUS(one_shot) == 0)
        << "a clean command: status " << one_shot << (WIFSIGNALED(one_shot) ? " (a signal)" : "");
    const int process = status_under_address_limit([&] {
        git_logic::filters::set_filter_output_limit_for_tests(UINT64_MAX);
        git_logic::filters::FilterProcesses processes(folder);
        return processes.filter(process_filter_command(script, "endless"), "smudge", "f.t", "x\n", {}, "", false);
    });
    EXPECT_TRUE(WIFEXITED(process) && WEXITSTATUS(process) == 0)
        << "a filter process: status " << process << (WIFSIGNALED(process) ? " (a signal)" : "");
}

}  // namespace
