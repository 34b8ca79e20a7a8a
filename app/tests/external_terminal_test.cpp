// The external terminal: which program is chosen, and that it starts with an argument vector in
// the repository folder, with stub terminal programs that record what they were given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/commands/external_terminal.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace cmd = app::commands;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison in the caller.
std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A program that writes its working directory and its arguments, one per line, to `record`.
void write_stub(const fs::path& file, const fs::path& record) {
    // The record is written under a .tmp name and then renamed, because wait_for takes the mere
    // existence of the record as the sign that it is complete. The paths stand in single quotes in
    // the script, so a record path must not hold one.
    std::ofstream(file) << "#!/bin/sh\n{ pwd; echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" << record.string()
                        << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string() << "'\n";
    fs::permissions(file, fs::perms::owner_all);
}

// Waits until the stub has written its record.
std::string wait_for(const fs::path& record) {
    // EXPECT rather than ASSERT, since a gtest ASSERT cannot return from a function with a result;
    // after a timeout the caller goes on with an empty text.
    EXPECT_TRUE(test_support::eventually([&] { return fs::exists(record); })) << "the stub wrote no record";
    return read_text(record);
}

}  // namespace

TEST(ExternalTerminal, ChoosesTheFirstCandidateFoundOnPath) {
    test_support::TempDir dir{"terminals"};
    const fs::path a = dir.path() / "a", b = dir.path() / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    const fs::path record = dir.path() / "record";
    write_stub(b / "xterm", record);
    write_stub(a / "konsole", record);
    write_stub(b / "mine", record);
    fs::create_directories(a / "gnome-terminal");  // a folder is no program
    std::ofstream(a / "x-terminal-emulator") << "not executable";
    // Folder a comes before b, yet "mine", present in b alone, must win over a's konsole: the
    // order of candidates counts before the order of folders.
    const std::string path = a.string() + ":" + b.string();
    const std::string xterm = (b / "xterm").string();

    struct Case {
        const char* terminal;
        std::optional<std::string> expected;
    };
    // With TERMINAL unset, empty or not found, the search passes x-terminal-emulator (not
    // executable) and gnome-terminal (a folder) and ends at konsole. A full path is given back as
    // it is.
    const std::vector<Case> cases = {
        {nullptr, (a / "konsole").string()},
        {"", (a / "konsole").string()},
        {"mine", (b / "mine").string()},
        {"absent", (a / "konsole").string()},
        {xterm.c_str(), xterm},
    };
    for (const auto& c : cases) EXPECT_EQ(cmd::find_terminal_program(c.terminal, path.c_str()), c.expected) << (c.terminal ? c.terminal : "(unset)");
    EXPECT_EQ(cmd::find_terminal_program(nullptr, (dir.path() / "none").c_str()), std::nullopt);
    EXPECT_EQ(cmd::terminal_candidates("mine"),
              (std::vector<std::string>{"mine", "x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"}));
}

TEST(ExternalTerminal, StartsInTheRepositoryFolderWithoutAShell) {
    test_support::TempDir dir{"terminal-run"};
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const fs::path record = dir.path() / "record";
    write_stub(bin / "xterm", record);
    // A folder name a shell would act on.
    const fs::path repo = dir.path() / "my repo; touch pwned $(touch pwned2) `touch pwned3`";
    fs::create_directories(repo);

    ASSERT_TRUE(cmd::spawn_detached((bin / "xterm").string(), repo.string()));
    // The stub's lines are its working directory and its argument count, so "0" means that nothing
    // was passed, and no argument lines follow.
    EXPECT_EQ(wait_for(record), repo.string() + "\n0\n");
    // A shell acting on the name would create these files in its own working directory, so both
    // the repository folder and its parent are checked.
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(repo / name));
        EXPECT_FALSE(fs::exists(dir.path() / name));
    }
    // A folder that does not exist: the start fails with the system's message.
    auto missing = cmd::spawn_detached((bin / "xterm").string(), (dir.path() / "gone").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ExternalTerminal, NoneFoundNamesThePrograms) {
    test_support::TempDir dir{"terminal-none"};
    const char* old_path = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    ::setenv("TERMINAL", "myterm", 1);
    // The result is only checked once PATH is restored, since a failing ASSERT returns at once and
    // would leave later tests with the changed PATH.
    auto opened = cmd::open_terminal_in(dir.path().string());
    ::setenv("PATH", saved.c_str(), 1);
    ::unsetenv("TERMINAL");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(),
              "Failed to open terminal: no terminal program found on PATH (looked for myterm, x-terminal-emulator, "
              "gnome-terminal, konsole, xfce4-terminal, xterm)");
}
