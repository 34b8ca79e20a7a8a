#pragma once
// The configuration of remotes and of branches' upstreams, read as git reads it: every level
// (system, global, repository) in that order, each file in file order. Read with one plain
// iteration over all entries: libgit2 1.5 keeps memory on every configuration read by pattern
// (its remote lookup and remote listing among them), and this is read on every branch list,
// fetch and push.
#include <git2.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace git_logic::remotes {

struct RemoteSettings {
    std::string name;
    std::vector<std::string> urls;      // remote.<name>.url, every value in order
    std::vector<std::string> pushurls;  // remote.<name>.pushurl
    std::vector<std::string> fetch;     // remote.<name>.fetch refspecs
    std::vector<std::string> push;      // remote.<name>.push refspecs
    std::optional<std::string> tag_opt;  // remote.<name>.tagOpt (the last value)
    std::optional<bool> prune;           // remote.<name>.prune
};

struct BranchSettings {
    std::optional<std::string> remote;       // branch.<name>.remote (the last value)
    std::optional<std::string> push_remote;  // branch.<name>.pushRemote (the last value)
    std::vector<std::string> merge;          // branch.<name>.merge, every value in order
};

// url.<base>.insteadOf = <prefix> (push false) or url.<base>.pushInsteadOf = <prefix> (push true).
struct UrlRewrite {
    std::string base;
    std::string prefix;
    bool push = false;
};

struct RemoteConfig {
    std::vector<RemoteSettings> remotes;  // in the order their first entry appears
    std::map<std::string, BranchSettings, std::less<>> branches;
    std::vector<UrlRewrite> rewrites;
    std::optional<std::string> push_default;  // remote.pushDefault
    std::optional<std::string> push_mode;     // push.default (nothing, matching, simple, upstream, current)
    std::optional<bool> fetch_prune;          // fetch.prune

    const RemoteSettings* remote(std::string_view name) const;
    const BranchSettings* branch(std::string_view name) const;
};

// Read from a configuration (a snapshot, for one consistent view). Entries whose values are
// not set (a bare `key` line) are left out.
RemoteConfig read_remote_config(git_config& config);

// Read from the repository's configuration now; empty when it cannot be read.
RemoteConfig read_remote_config(git_repository& repo);

}  // namespace git_logic::remotes
