#pragma once
// The external terminal of `open_external_terminal`: the first of $TERMINAL, x-terminal-emulator,
// gnome-terminal, konsole, xfce4-terminal and xterm found on PATH, started with an argument
// vector (never through a shell) and the repository folder as its working directory, so any
// byte of the path (spaces, ";", "$()") stays part of the folder name.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::commands {

// The programs looked for, in order ($TERMINAL first when set and not empty).
std::vector<std::string> terminal_candidates(const char* terminal_env);

// The first candidate that is an executable file: a name with a "/" as given, any other name
// in the folders of `path_env` (":"-separated; an empty entry is the current folder).
std::optional<std::string> find_terminal_program(const char* terminal_env, const char* path_env);

// Starts `program` with argv {program} in `working_directory`, inheriting the environment and
// the standard streams; the child is reaped in the background and never waited for.
// The operating system's message on failure.
std::expected<void, std::string> spawn_detached(const std::string& program, const std::string& working_directory);

// The whole command for the repository at `repository_path`, with the environment's $TERMINAL
// and PATH: "Failed to open terminal: ..." naming the programs looked for when none is found.
std::expected<void, std::string> open_terminal_in(const std::string& repository_path);

}  // namespace app::commands
