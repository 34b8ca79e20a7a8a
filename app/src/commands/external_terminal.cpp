/*
 * Finds a terminal program and starts it as a separate process in a repository's folder. The
 * TERMINAL value is tried first and a fixed list after it; the first candidate that resolves to an
 * executable file is spawned without arguments. A search without a match and a failed spawn both
 * come back as error text.
 */
#include "app/commands/external_terminal.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace app::commands {
namespace {

constexpr const char* kDefaultTerminals[] = {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal",
                                             "xterm"};

// stat follows symbolic links, so a link to an executable counts. The regular-file test keeps out
// folders, which can pass X_OK too.
bool is_executable_file(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> terminal_candidates(const char* terminal_env) {
    std::vector<std::string> out;
    if (terminal_env != nullptr && *terminal_env != '\0') out.emplace_back(terminal_env);
    for (const char* name : kDefaultTerminals) out.emplace_back(name);
    return out;
}

// Candidates form the outer loop, so an earlier candidate in the last PATH folder wins over a
// later one in the first.
std::optional<std::string> find_terminal_program(const char* terminal_env, const char* path_env) {
    const std::string_view search = path_env != nullptr ? path_env : "";
    for (const std::string& name : terminal_candidates(terminal_env)) {
        if (name.find('/') != std::string::npos) {
            if (is_executable_file(name)) return name;
            continue;
        }
        std::size_t start = 0;
        // The "<=" admits an empty last entry: "/bin:" has size 5 and gives "/bin", then an empty
        // entry at 5; start becomes 6 and the loop ends.
        while (start <= search.size()) {
            std::size_t end = search.find(':', start);
            if (end == std::string_view::npos) end = search.size();
            std::string dir(search.substr(start, end - start));
            std::string file = dir.empty() ? name : dir + "/" + name;
            if (is_executable_file(file)) return file;
            start = end + 1;
        }
    }
    return std::nullopt;
}

std::expected<void, std::string> spawn_detached(const std::string& program, const std::string& working_directory) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder is changed in the child only; this process keeps its own working directory.
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    // The terminal gets no descriptor of ours beyond standard input, output and error.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so rc is what strerror gets.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    // Reaped in the background so that no zombie is left; nothing waits for the terminal.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
}

std::expected<void, std::string> open_terminal_in(const std::string& repository_path) {
    const char* terminal_env = std::getenv("TERMINAL");
    auto program = find_terminal_program(terminal_env, std::getenv("PATH"));
    if (!program) {
        std::string names;
        for (const auto& name : terminal_candidates(terminal_env)) names += (names.empty() ? "" : ", ") + name;
        return std::unexpected(fmt::format("Failed to open terminal: no terminal program found on PATH (looked for {})", names));
    }
    if (auto started = spawn_detached(*program, repository_path); !started)
        return std::unexpected(fmt::format("Failed to open terminal: {}: {}", *program, started.error()));
    return {};
}

}  // namespace app::commands
