#pragma once
// Running a filter driver's configured command (filter.<name>.clean) as git runs it: through
// `sh -c` with the command as the configuration holds it, "%f" replaced by the file's path in
// shell quotes, in the working tree's top folder, the content on its standard input and the
// filtered content read from its standard output.
#include <git2.h>
#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "git_logic/worktree/worktree_path.hpp"

namespace git_logic::filters {

// A driver's settings (filter.<name>.clean, .smudge, .process, .required), as git reads them;
// an empty command is none.
struct FilterDriverSettings {
    std::string clean;
    std::string smudge;
    std::string process;
    bool required = false;
    bool any = false;  // some filter.<name>.* setting exists: git knows the driver
};
FilterDriverSettings read_filter_driver(git_config* config, const std::string& name);

// The command with git's substitutions: "%f" becomes the path, single-quoted for the shell
// (a "'" or "!" in it closed, escaped and reopened), "%%" becomes "%"; any other "%" stays.
std::string expand_filter_command(std::string_view command, std::string_view path);

// The command's output, or nothing when it could not be started, failed to read or write its
// streams, or did not exit with status 0. A command that exits before it has read all of its
// input is not a failure for that alone (as in git).
std::optional<std::string> run_filter_command(const std::string& command, const std::string& folder,
                                              std::string_view input);

// What running a command needs, for the long-running filter processes (filter_process.hpp).

// A pipe, both ends close-on-exec. False when none can be made.
bool make_filter_pipe(worktree::UniqueFd& read_end, worktree::UniqueFd& write_end);
// Starts `sh -c <command> <command>` (git's form: the command is also $0) in `folder` with the
// given ends as its standard input and output; its standard error is ours. -1 when it cannot.
pid_t start_filter_shell(const std::string& command, const std::string& folder, int input, int output);
// Waits for the command; true when it exited with status 0.
bool filter_exited_cleanly(pid_t pid);

// SIGPIPE held off on this thread while it writes to a command (a command may stop reading
// early); a SIGPIPE raised meanwhile is taken back before the mask is restored.
class SigpipeHold {
public:
    SigpipeHold();
    ~SigpipeHold();
    void note_raised() { raised_ = true; }
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

private:
    sigset_t old_;
    bool was_pending_ = false;
    bool raised_ = false;
};

}  // namespace git_logic::filters
