#pragma once
// The long-running filter processes (filter.<name>.process) of one operation, shared by the clean
// and the smudge side and by every thread that works for the operation, as git keeps one per
// command. A process is started at its first use and asked again for the files that follow; one
// that stops answering is given up, that file fails, and it is started again for the next file;
// one that could not start is tried again for the next file (all as git's convert.c does). They
// end with the registry. Every wait on a filter the registry runs (its processes and the drivers'
// one-shot commands) ends when the operation is cancelled: that filter is stopped, and every
// later request fails at once. The registry also reads each driver's settings once, from one
// snapshot of the configuration.
#include <git2.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/filters/filter_command.hpp"
#include "git_logic/filters/filter_process.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::filters {

// The folder filters run in for `repository`: its working tree's top (its Git directory when it
// has none); for a handle standing in for a repository (below), that repository's.
std::string filter_folder(git_repository* repository);

// While one lives, filters run for `stand_in` (a handle without a working tree opened to read
// attributes from chosen files) as for the repository whose working tree is at `folder`.
class FilterStandIn {
public:
    FilterStandIn(git_repository* stand_in, std::string folder);
    ~FilterStandIn();
    FilterStandIn(const FilterStandIn&) = delete;
    FilterStandIn& operator=(const FilterStandIn&) = delete;

private:
    git_repository* stand_in_;
};

class FilterProcesses {
public:
    explicit FilterProcesses(std::string folder, FilterWaiting waiting = {});
    ~FilterProcesses();  // ends every process it started
    FilterProcesses(const FilterProcesses&) = delete;
    FilterProcesses& operator=(const FilterProcesses&) = delete;

    // `content` filtered by `capability` ("clean" or "smudge") of the process running `command`:
    // no content where the process refuses the file, lacks the capability or failed. `checkout`
    // and `blob_hex` (the id of the blob being smudged, when there is one): what the request
    // tells of the file.
    FilterResult filter(const std::string& command, std::string_view capability, std::string_view path,
                        std::string_view content, const CheckoutMetadata& checkout = {},
                        std::string_view blob_hex = {});
    // `content` through the one-shot command `command` (with its "%f" put in already).
    FilterResult run(const std::string& command, std::string_view path, std::string_view content);

    // The settings of the driver `name`, read from the configuration snapshot taken at the first
    // look-up of any driver.
    FilterDriverSettings driver(git_repository* repository, const std::string& name);

    const std::string& folder() const { return folder_; }

    // The registry of the operation working on the working tree at `folder` (filter_folder), or
    // nothing while none does.
    static std::shared_ptr<FilterProcesses> of_folder(const std::string& folder);

private:
    friend class FilterProcessScope;
    bool cancelled() const { return waiting_.cancelled && waiting_.cancelled(); }
    std::string folder_;
    FilterWaiting waiting_;
    std::mutex mutex_;  // one file at a time, as git filters
    std::map<std::string, std::unique_ptr<FilterProcess>, std::less<>> running_;
    repository::ConfigHandle config_;
    bool config_read_ = false;
    std::map<std::string, FilterDriverSettings, std::less<>> drivers_;
};

// While one lives, its registry serves every filter run for the repository's working tree, on any
// thread. A scope opened while another is open for the same working tree shares that one.
class FilterProcessScope {
public:
    explicit FilterProcessScope(git_repository* repository, FilterWaiting waiting = {});
    ~FilterProcessScope();
    FilterProcessScope(const FilterProcessScope&) = delete;
    FilterProcessScope& operator=(const FilterProcessScope&) = delete;

    FilterProcesses& processes() const { return *processes_; }

private:
    std::shared_ptr<FilterProcesses> processes_;
    bool registered_ = false;
};

}  // namespace git_logic::filters
