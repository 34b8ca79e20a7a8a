#include "git_logic/remotes/remote_config.hpp"

#include <algorithm>
#include <cctype>

#include "git_logic/config/config_values.hpp"
#include "git_logic/config/entry_name.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::remotes {

using repository::ConfigHandle;
using repository::ConfigIteratorHandle;
using repository::GitHandle;
using config::config_snapshot;

namespace {

using ConfigIteratorHandle = GitHandle<git_config_iterator, git_config_iterator_free>;

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The parts of an entry's name, section and key lower-cased.
struct EntryName {
    std::string section;
    std::string_view subsection;
    std::string key;
    bool has_subsection = false;
};

EntryName split_name(std::string_view name) {
    const config::EntryName parts = config::split_entry_name(name);
    return EntryName{lowered(parts.section), parts.subsection, lowered(parts.key), parts.has_subsection};
}

RemoteSettings& remote_named(RemoteConfig& config, std::string_view name) {
    for (auto& remote : config.remotes)
        if (remote.name == name) return remote;
    config.remotes.push_back(RemoteSettings{std::string(name), {}, {}, {}, {}, std::nullopt, std::nullopt});
    return config.remotes.back();
}

std::optional<bool> boolean(const std::string& value) {
    int out = 0;
    if (git_config_parse_bool(&out, value.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return out != 0;
}

void take_entry(RemoteConfig& config, const git_config_entry& entry) {
    if (!entry.name || !entry.value) return;
    const EntryName name = split_name(entry.name);
    const std::string value = entry.value;
    if (name.section == "remote" && !name.has_subsection) {
        if (name.key == "pushdefault") config.push_default = value;
        return;
    }
    if (name.section == "push" && !name.has_subsection) {
        if (name.key == "default") config.push_mode = value;
        return;
    }
    if (name.section == "fetch" && !name.has_subsection) {
        if (name.key == "prune") config.fetch_prune = boolean(value);
        return;
    }
    if (!name.has_subsection || name.subsection.empty()) return;
    if (name.section == "remote") {
        RemoteSettings& remote = remote_named(config, name.subsection);
        if (name.key == "url") remote.urls.push_back(value);
        else if (name.key == "pushurl") remote.pushurls.push_back(value);
        else if (name.key == "fetch") remote.fetch.push_back(value);
        else if (name.key == "push") remote.push.push_back(value);
        else if (name.key == "tagopt") remote.tag_opt = value;
        else if (name.key == "prune") remote.prune = boolean(value);
    } else if (name.section == "branch") {
        auto [it, inserted] = config.branches.try_emplace(std::string(name.subsection));
        BranchSettings& branch = it->second;
        if (name.key == "remote") branch.remote = value;
        else if (name.key == "pushremote") branch.push_remote = value;
        else if (name.key == "merge") branch.merge.push_back(value);
    } else if (name.section == "url") {
        if (name.key == "insteadof") config.rewrites.push_back(UrlRewrite{std::string(name.subsection), value, false});
        else if (name.key == "pushinsteadof")
            config.rewrites.push_back(UrlRewrite{std::string(name.subsection), value, true});
    }
}

}  // namespace

const RemoteSettings* RemoteConfig::remote(std::string_view name) const {
    for (const auto& r : remotes)
        if (r.name == name) return &r;
    return nullptr;
}

const BranchSettings* RemoteConfig::branch(std::string_view name) const {
    const auto it = branches.find(name);
    return it == branches.end() ? nullptr : &it->second;
}

RemoteConfig read_remote_config(git_config& config) {
    RemoteConfig out;
    git_config_iterator* raw = nullptr;
    // The plain iterator: no name pattern is matched.
    if (git_config_iterator_new(&raw, &config) < 0) {
        git_error_clear();
        return out;
    }
    const ConfigIteratorHandle iter(raw);
    git_config_entry* entry = nullptr;
    while (git_config_next(&entry, raw) == 0) take_entry(out, *entry);
    git_error_clear();
    return out;
}

RemoteConfig read_remote_config(git_repository& repo) {
    const ConfigHandle config = config_snapshot(&repo);
    if (!config) return {};
    return read_remote_config(*config);
}

}  // namespace git_logic::remotes
