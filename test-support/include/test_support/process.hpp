#pragma once
// Running child processes from tests: argument vectors only, never a shell.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/hang_guard.hpp"

namespace test_support {

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::optional<std::filesystem::path> cwd;
    // Added to (or replacing entries of) the current environment.
    std::map<std::string, std::string> env;
    std::string stdin_data;
};

// Runs argv[0] (looked up on PATH) and collects both output streams.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child that keeps running until stopped; its standard output is readable line by line.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // One line of the child's standard output, without the newline; nullopt at end of stream,
    // or when nothing arrives within `guard` (against a hang only).
    std::optional<std::string> read_line(std::chrono::milliseconds guard = kHangGuard);
    // The next line, which the caller cannot do without; throws std::runtime_error naming
    // `what` ("the loopback git server to print its port") when the child's output ends first
    // or nothing arrives within the hang guard.
    std::string expect_line(const std::string& what);
    // False once the child has ended (it is reaped then; stop() has nothing more to do).
    bool running();
    void stop();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    std::optional<int> exit_code_;
    int out_fd_ = -1;
    std::string buffer_;
};

}  // namespace test_support
