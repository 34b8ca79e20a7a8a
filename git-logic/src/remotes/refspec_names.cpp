#include "git_logic/remotes/refspec_names.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "git_logic/remotes/route.hpp"

namespace git_logic::remotes {

bool refname_match(std::string_view abbreviated, std::string_view full) {
    return std::ranges::any_of(kRefnameRules, [&](std::string_view rule) {
        return full == fmt::format(fmt::runtime(rule), abbreviated);
    });
}

std::string local_ref_name(std::string_view destination) {
    if (destination.empty() || destination.starts_with("refs/")) return std::string(destination);
    for (const std::string_view prefix : {"heads/", "tags/", "remotes/"})
        if (destination.starts_with(prefix)) return "refs/" + std::string(destination);
    return "refs/heads/" + std::string(destination);
}

bool has_negative_refspec(const std::vector<std::string>& refspecs) {
    return std::ranges::any_of(refspecs, [](const std::string& text) { return text.starts_with('^'); });
}

bool excluded_by_negative_refspec(const std::vector<std::string>& refspecs, std::string_view name) {
    return std::ranges::any_of(refspecs, [&](const std::string& text) {
        if (!text.starts_with('^')) return false;
        // git's refspec_match: the name itself, or a pattern with one '*' (libgit2 parses no
        // pattern without a destination, so it is matched here).
        const std::string_view key = std::string_view(text).substr(1);
        const auto star = key.find('*');
        if (star == std::string_view::npos) return name == key;
        const std::string_view prefix = key.substr(0, star);
        const std::string_view suffix = key.substr(star + 1);
        return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
    });
}

bool is_pattern_refspec(const git_refspec& spec) {
    return std::string_view(git_refspec_src(&spec)).find('*') != std::string_view::npos;
}

std::optional<std::string> fetch_destination(const git_refspec& spec, std::string_view name) {
    const char* dst = git_refspec_dst(&spec);
    if (!dst || !*dst) return std::nullopt;
    if (!is_pattern_refspec(spec)) {
        // A single reference may be named short ("main:main"), as git's get_remote_ref finds it.
        const std::string_view source = git_refspec_src(&spec);
        if (name != source && !refname_match(source, name)) return std::nullopt;
        return local_ref_name(dst);
    }
    const std::string wanted(name);
    if (!git_refspec_src_matches(&spec, wanted.c_str())) return std::nullopt;
    return refspec_transformed(spec, name, false);
}

}  // namespace git_logic::remotes
