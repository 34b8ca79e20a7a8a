#pragma once
// Running a filter driver's configured command (filter.<name>.clean) as git runs it: through
// `sh -c` with the command as the configuration holds it, "%f" replaced by the file's path in
// shell quotes, in the working tree's top folder, the content on its standard input and the
// filtered content read from its standard output.
//
// A filter is never waited on without end: every wait on it (its output, room in its input, its
// exit) is a poll that asks the operation's cancellation between short waits; one that is given
// up (cancelled, broken, or not exiting once its input closed) is ended as git's subprocess_stop
// ends it: its pipes closed, SIGTERM (to its process group, so that a command the shell started
// goes too), and reaped, SIGKILL after a grace period.
#include <git2.h>
#include <signal.h>
#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/filters/filter_output.hpp"
#include "git_logic/safe_paths/beneath.hpp"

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

// How waits on filters may end early: `cancelled` (the operation's cancellation) is asked
// between short waits; `slow` is told once per file whose filter has not answered at once, or
// whose wait a cancellation ended (which file the operation is filtering). Either may be empty.
struct FilterWaiting {
    std::function<bool()> cancelled;
    std::function<void(std::string_view path)> slow;
};

// What a filter gave back for one file.
struct FilterResult {
    std::optional<FilterOutput> content;  // nothing: it failed for this file
    std::string problem;                 // why, in git's words where git has some; may be empty
    bool cancelled = false;              // the operation was cancelled while it waited
    bool delayed = false;                // a process delayed it: it is fetched later
    bool too_large = false;              // its output could not be held (its bound, the disk, memory)
};

// One file's wait on a filter.
class FilterWait {
public:
    FilterWait(const FilterWaiting& waiting, std::string_view path) : waiting_(waiting), path_(path) {}
    // Waits until one of `fds` is ready for its events (revents set); false when the operation
    // was cancelled first, or poll failed.
    bool until_ready(pollfd* fds, std::size_t count);
    bool cancelled() const { return cancelled_; }

private:
    void tell();
    const FilterWaiting& waiting_;
    std::string_view path_;
    bool told_ = false;
    bool cancelled_ = false;
};

// A filter command running with pipes to its standard input and output (both non-blocking here).
class FilterChild {
public:
    // Starts `sh -c <command> <command>` (git's form: the command is also $0) in `folder`, in a
    // process group of its own; its standard error is ours. Nothing when it cannot start.
    static std::optional<FilterChild> start(const std::string& command, const std::string& folder);
    FilterChild(FilterChild&&) noexcept;
    FilterChild& operator=(FilterChild&&) noexcept;
    ~FilterChild();  // stops it when it still runs

    int input() const { return to_child_.get(); }
    int output() const { return from_child_.get(); }
    void close_input() { to_child_ = safe_paths::UniqueFd(); }
    void close_output() { from_child_ = safe_paths::UniqueFd(); }

    // Writes all of `data`: false when it failed, the filter stopped reading (`pipe_closed` set)
    // or the wait was cancelled.
    bool write(std::string_view data, FilterWait& wait, bool* pipe_closed = nullptr);
    // Reads exactly `size` bytes: false at the end of its output, on a failure, or cancelled.
    bool read(char* out, std::size_t size, FilterWait& wait);

    // Waits for its exit once its input is closed: true when it exited with status 0. A wait
    // that is cancelled stops it.
    bool exited_cleanly(FilterWait& wait);
    // Ends it now: pipes closed, SIGTERM, reaped.
    void stop();
    // Ends it as git ends a process at the end of a command: pipes closed, and a while to exit
    // by itself before it is stopped.
    void end() { reap(false); }

private:
    FilterChild() = default;
    void reap(bool terminate);
    pid_t pid_ = -1;
    safe_paths::UniqueFd pidfd_;
    safe_paths::UniqueFd to_child_;
    safe_paths::UniqueFd from_child_;
};

// The command's output, held as `place` says (filter_output.hpp); nothing when it could not be
// started, failed to read or write its streams, gave more than its output can hold (it is
// stopped then), or did not exit with status 0. A command that exits before it has read all of
// its input is not a failure for that alone (as in git).
FilterResult run_filter_command(const std::string& command, const std::string& folder, std::string_view input,
                                const FilterWaiting& waiting, std::string_view path, const FilterOutputPlace& place);
// As above, the output held in memory, up to `output_limit` bytes.
FilterResult run_filter_command(const std::string& command, const std::string& folder, std::string_view input,
                                const FilterWaiting& waiting, std::string_view path,
                                std::uint64_t output_limit = UINT64_MAX);

// What one file's filtered content held in memory only may come to: what the file system holding
// `folder` has room for (nothing larger could be written) and half the memory of the machine
// (nothing larger could be held while it is), never less than 64 MiB. (Output that moves to a
// temporary file is bounded by the free room there instead, filter_output.hpp.)
std::uint64_t filter_output_limit(const std::string& folder);
// What output that may move to a temporary file may come to: no bound but the free room there
// (filter_output.hpp), unless a test set one.
std::uint64_t spilled_output_limit();
// For tests only: a bound used instead of filter_output_limit's and spilled_output_limit's while
// set.
void set_filter_output_limit_for_tests(std::optional<std::uint64_t> limit);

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
