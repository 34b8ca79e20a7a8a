#pragma once
// The long-running filter processes (filter.<name>.process) of one caller, shared by the clean
// and the smudge side, as git keeps one per command. A registry belongs to whoever opened it: an
// operation (for its whole call), a status scan's walk worker, a diff; it serves the repository
// handle it is attached to (and the stand-ins made for that handle), never a handle another
// caller opened, so a read never meets an operation's registry, its cancel or its progress. A
// process is started at its first use and asked again for the files that follow; one that stops
// answering is given up, that file fails, and it is started again for the next file; one that
// could not start is tried again for the next file (all as git's convert.c does). They end with
// the registry. Every wait on a filter the registry runs (its processes and the drivers' one-shot
// commands) ends when its owner's cancel is set: that filter is stopped, and every later request
// fails at once. The registry also reads each driver's settings once, from one snapshot of the
// configuration, and holds what a filter returns for one file where it fits (filter_output.hpp):
// in memory up to a small bound, beyond it in a temporary file of the Git directory it was given,
// bounded by the free room there (a registry given none holds it in memory, filter_output_limit).
//
// Smudges a process delays (where the caller lets it, a checkout of many files) are fetched as
// git's finish_delayed_checkout fetches them, once every other file was sent: each process with
// delayed files is asked for its available blobs until it lists none; each file listed is asked
// for again; a file listed that was never delayed is that process's error (it is asked no more);
// a file never listed fails.
#include <git2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/filters/filter_command.hpp"
#include "git_logic/filters/filter_process.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::filters {

// The folder filters run in for `repository`: its working tree's top (its Git directory when it
// has none); for a handle standing in for a repository (below), that repository's.
std::string filter_folder(git_repository* repository);
// Where filters run for `repository` keep output too large for memory: its Git directory (for a
// stand-in, that of the repository it stands in for).
std::string filter_spill_folder(git_repository* repository);

class FilterProcesses;

// While one lives, filters run for `stand_in` (a handle without a working tree opened to read
// attributes from chosen files) as for `original`: in its working tree, through the registry
// attached to it. Where `original` has none, the stand-in gets one of its own (its waits end
// with `waiting`), which lives as long as the stand-in does.
class FilterStandIn {
public:
    FilterStandIn(git_repository* stand_in, git_repository* original, FilterWaiting waiting = {});
    ~FilterStandIn();
    FilterStandIn(const FilterStandIn&) = delete;
    FilterStandIn& operator=(const FilterStandIn&) = delete;

private:
    git_repository* stand_in_;
    std::unique_ptr<FilterProcesses> own_;
};

// The delayed smudges a caller waits for (FilterProcesses::finish_delayed): what each file's
// request told the process, by process and path.
struct DelayedSmudge {
    std::string path;
    CheckoutMetadata checkout;
    std::string blob_hex;
};

class FilterProcesses {
public:
    // Filters run in `folder`; output beyond the memory bound goes to `spill_folder` (none: it is
    // held in memory).
    explicit FilterProcesses(std::string folder, FilterWaiting waiting = {}, std::string spill_folder = {});
    ~FilterProcesses();  // ends every process it started
    FilterProcesses(const FilterProcesses&) = delete;
    FilterProcesses& operator=(const FilterProcesses&) = delete;

    // `content` filtered by `capability` ("clean" or "smudge") of the process running `command`:
    // no content where the process refuses the file, lacks the capability or failed. `checkout`
    // and `blob_hex` (the id of the blob being smudged, when there is one): what the request
    // tells of the file. With `may_delay`, a smudge may come back `delayed`: it is kept here
    // until finish_delayed.
    FilterResult filter(const std::string& command, std::string_view capability, std::string_view path,
                        std::string_view content, const CheckoutMetadata& checkout = {},
                        std::string_view blob_hex = {}, bool may_delay = false);
    // `content` through the one-shot command `command` (with its "%f" put in already).
    FilterResult run(const std::string& command, std::string_view path, std::string_view content);

    // Fetches every delayed smudge as git does, telling `arrived` of each file with what came
    // of it (its content, or a failure: `problem` in git's words). Returns false when a process
    // failed while listing or listed a file it never delayed (git's "signaled that … is now
    // available although it has not been delayed earlier"), told in `problems`.
    using Arrived = std::function<bool(std::string_view path, FilterResult result)>;
    bool finish_delayed(const Arrived& arrived, std::vector<std::string>& problems);
    bool has_delayed() const { return !delayed_.empty(); }

    // The settings of the driver `name`, read from the configuration snapshot taken at the first
    // look-up of any driver.
    FilterDriverSettings driver(git_repository* repository, const std::string& name);

    const std::string& folder() const { return folder_; }
    // Whether a wait on a filter ended because its owner's cancel was set.
    bool cancelled_a_filter() const { return cancelled_a_filter_; }

    // The registry that serves filters run on `repository` (attached to it, or to the handle it
    // stands in for), or nothing.
    static FilterProcesses* of_handle(git_repository* repository);

private:
    friend class FilterProcessScope;
    friend class FilterStandIn;
    bool cancelled() const;
    FilterResult noted(FilterResult result);
    std::string folder_;
    FilterWaiting waiting_;
    FilterOutputPlace output_;
    std::mutex mutex_;  // one file at a time, as git filters
    std::map<std::string, std::unique_ptr<FilterProcess>, std::less<>> running_;
    // Delayed smudges by the command of the process that delayed them.
    std::map<std::string, std::map<std::string, DelayedSmudge, std::less<>>, std::less<>> delayed_;
    repository::ConfigHandle config_;
    bool config_read_ = false;
    std::atomic<bool> cancelled_a_filter_{false};  // set by one-shot commands run outside the lock
    std::map<std::string, FilterDriverSettings, std::less<>> drivers_;
};

// While one lives, `processes` serves every filter run on `repository` (or on a stand-in made
// for it): a handle the registry's owner opened for the same call (a walk worker's own handle
// in a scan the operation runs). The registry outlives it.
class FilterAttachment {
public:
    FilterAttachment(git_repository* repository, FilterProcesses& processes);
    ~FilterAttachment();
    FilterAttachment(const FilterAttachment&) = delete;
    FilterAttachment& operator=(const FilterAttachment&) = delete;

private:
    git_repository* repository_;
    FilterProcesses* replaced_ = nullptr;  // attached to the handle before, back afterwards
};

// Owns a registry and attaches it to `repository` (the handle of one operation's call, a read's
// own) while it lives: every filter run on that handle, or on a stand-in made for it, uses it.
class FilterProcessScope {
public:
    explicit FilterProcessScope(git_repository* repository, FilterWaiting waiting = {});
    FilterProcessScope(const FilterProcessScope&) = delete;
    FilterProcessScope& operator=(const FilterProcessScope&) = delete;

    FilterProcesses& processes() const { return *processes_; }

private:
    std::unique_ptr<FilterProcesses> processes_;
    FilterAttachment attachment_;
};

}  // namespace git_logic::filters
