#include "git_logic/remotes/fetch_head.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "git_logic/remotes/refspec_names.hpp"
#include "git_logic/remotes/route.hpp"
#include "git_logic/sequencer/git_dir_file.hpp"

namespace git_logic::remotes {

namespace sc = shared_contracts;

namespace {

struct Line {
    std::string name;
    git_oid oid;
    std::optional<std::string> destination;
    bool merge = false;
};

// "branch 'main' of ", "tag 'v1' of ", "remote-tracking branch 'o/x' of ", "'refs/x' of ", or
// nothing for HEAD.
std::string description(std::string_view name) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kKinds = {
        {{"refs/heads/", "branch "}, {"refs/tags/", "tag "}, {"refs/remotes/", "remote-tracking branch "}}};
    if (name == "HEAD") return "";
    for (const auto& [prefix, kind] : kKinds)
        if (name.starts_with(prefix)) return fmt::format("{}'{}' of ", kind, name.substr(prefix.size()));
    return fmt::format("'{}' of ", name);
}

// git's url_is_local_not_ssh: no "host:" before the first slash.
bool is_local(std::string_view url) {
    const auto colon = url.find(':');
    const auto slash = url.find('/');
    return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

// git's transport_anonymize_url: "scheme://user:pass@host/x" and "user@host:x" lose the user part.
std::string anonymized(std::string_view url) {
    const auto at = url.find('@');
    if (is_local(url) || at == std::string_view::npos) return std::string(url);
    const std::string_view rest = url.substr(at + 1);
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        if (rest.find(':') == std::string_view::npos) return std::string(url);
        return std::string(rest);
    }
    for (const char c : url.substr(0, scheme_end))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '-') return std::string(url);
    if (const auto slash = url.find('/', scheme_end + 3); slash != std::string_view::npos && slash < at)
        return std::string(url);
    return std::string(url.substr(0, scheme_end + 3)) + std::string(rest);
}

}  // namespace

std::string fetch_head_url(std::string_view url) {
    const std::string shown = anonymized(url);
    // The index of the last character that is not a trailing slash, as git counts it.
    std::ptrdiff_t i = static_cast<std::ptrdiff_t>(shown.size()) - 1;
    while (i >= 0 && shown[static_cast<std::size_t>(i)] == '/') --i;
    std::size_t length = static_cast<std::size_t>(i + 1);
    if (i > 4 && std::string_view(shown).substr(static_cast<std::size_t>(i) - 3, 4) == ".git") length -= 4;
    return shown.substr(0, length);
}

std::vector<std::string> unstored_sources(const FetchRoute& route, const std::vector<ListedRef>& listed) {
    std::vector<std::string> out;
    if (route.refspecs.empty() && route.merge.empty()) {
        if (std::ranges::find(listed, std::string("HEAD"), &ListedRef::name) != listed.end()) out.emplace_back("HEAD");
        return out;
    }
    std::vector<repository::RefspecHandle> taking;
    for (const auto& text : route.refspecs)
        if (auto spec = remotes::parsed_refspec(text, true)) taking.push_back(std::move(spec));
    // git asks the server only for the references under these prefixes (protocol v2's
    // ref-prefix): each refspec's source (a pattern up to its '*', else every name it may be
    // short for) and each merge value as written; a short merge value names a reference only
    // where something else has it listed.
    std::vector<std::string> prefixes(route.merge.begin(), route.merge.end());
    for (const auto& spec : taking) {
        const std::string_view source = git_refspec_src(spec.get());
        if (const auto star = source.find('*'); star != std::string_view::npos) {
            prefixes.emplace_back(source.substr(0, star));
            continue;
        }
        for (const auto rule : kRefnameRules) prefixes.push_back(fmt::format(fmt::runtime(rule), source));
    }
    const auto asked_for = [&](const std::string& name) {
        return std::ranges::any_of(prefixes, [&](const std::string& prefix) { return name.starts_with(prefix); });
    };
    for (const auto& merge : route.merge) {
        const auto ref = std::ranges::find_if(listed, [&](const ListedRef& r) {
            return !r.name.ends_with("^{}") && asked_for(r.name) && refname_match(merge, r.name);
        });
        if (ref == listed.end()) continue;
        const bool taken = std::ranges::any_of(taking, [&](const repository::RefspecHandle& spec) {
            return git_refspec_src_matches(spec.get(), ref->name.c_str()) != 0;
        });
        if (!taken && std::ranges::find(out, ref->name) == out.end()) out.push_back(ref->name);
    }
    return out;
}

std::string fetch_head_text(const FetchRoute& route, std::vector<ListedRef> listed,
                            const std::vector<std::string>& followed_tags) {
    std::erase_if(listed, [](const ListedRef& ref) { return ref.name.ends_with("^{}"); });
    std::stable_sort(listed.begin(), listed.end(), [](const ListedRef& a, const ListedRef& b) { return a.name < b.name; });

    const auto is_excluded = [&](const std::string& name) {
        return excluded_by_negative_refspec(route.refspecs, name);
    };

    std::vector<Line> lines;
    bool follows_tags = false;  // git follows tags only when some refspec stores what it fetches
    bool first = true;
    for (const auto& text : route.refspecs) {
        if (text.starts_with('^')) continue;
        const auto spec = remotes::parsed_refspec(text, true);
        if (!spec) continue;
        const char* dst = git_refspec_dst(spec.get());
        if (dst && *dst) follows_tags = true;
        const bool pattern = std::string_view(git_refspec_src(spec.get())).find('*') != std::string_view::npos;
        const std::size_t before = lines.size();
        for (const auto& ref : listed) {
            if (!git_refspec_src_matches(spec.get(), ref.name.c_str()) || is_excluded(ref.name)) continue;
            Line line{ref.name, ref.oid, std::nullopt, false};
            if (dst && *dst) line.destination = fetch_destination(*spec, ref.name);
            lines.push_back(std::move(line));
            if (!pattern) break;
        }
        if (first && !pattern && !route.head_has_upstream && lines.size() > before) lines[before].merge = true;
        first = false;
    }
    // Each merge value marks the first reference it names.
    for (const auto& merge : route.merge) {
        const auto named = std::ranges::find_if(lines, [&](const Line& line) { return refname_match(merge, line.name); });
        if (named != lines.end()) named->merge = true;
    }
    for (const auto& name : unstored_sources(route, listed))
        if (const auto ref = std::ranges::find(listed, name, &ListedRef::name); ref != listed.end())
            lines.push_back(Line{ref->name, ref->oid, std::nullopt, true});

    const auto add_tag = [&](const ListedRef& ref) { lines.push_back(Line{ref.name, ref.oid, ref.name, false}); };
    if (route.tags == GIT_REMOTE_DOWNLOAD_TAGS_ALL) {
        for (const auto& ref : listed)
            if (ref.name.starts_with("refs/tags/")) add_tag(ref);
    } else if (route.tags == GIT_REMOTE_DOWNLOAD_TAGS_AUTO && follows_tags) {
        for (const auto& ref : listed)
            if (std::ranges::find(followed_tags, ref.name) != followed_tags.end()) add_tag(ref);
    }

    // A second reference stored under the same local name is dropped, as git drops it.
    std::vector<Line> kept;
    for (auto& line : lines) {
        const bool duplicate = line.destination && std::ranges::any_of(kept, [&](const Line& k) {
                                   return k.destination == line.destination;
                               });
        if (!duplicate) kept.push_back(std::move(line));
    }

    std::string url;
    for (const char c : fetch_head_url(route.url)) url += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::string text;
    for (const bool merge : {true, false})
        for (const auto& line : kept) {
            if (line.merge != merge) continue;
            char hex[GIT_OID_HEXSZ + 1] = {};
            git_oid_tostr(hex, sizeof hex, &line.oid);
            text += fmt::format("{}\t{}\t{}{}\n", hex, merge ? "" : "not-for-merge", description(line.name), url);
        }
    return text;
}

std::vector<ListedRef> listed_refs(git_remote* remote) {
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (git_remote_ls(&heads, &count, remote) < 0) {
        git_error_clear();
        return {};
    }
    std::vector<ListedRef> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i)
        if (heads[i]->name && *heads[i]->name) out.push_back(ListedRef{heads[i]->name, heads[i]->oid});  // not a funny one
    return out;
}

std::vector<ListedRef> own_listed_refs(git_repository& repo) {
    std::vector<ListedRef> out;
    const auto add = [&](const char* name) {
        git_oid id;
        if (git_reference_name_to_id(&id, &repo, name) == 0) out.push_back(ListedRef{name, id});
        else git_error_clear();
    };
    add("HEAD");
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_new(&raw, &repo) < 0) {
        git_error_clear();
        return out;
    }
    const std::unique_ptr<git_reference_iterator, decltype(&git_reference_iterator_free)> iter(
        raw, git_reference_iterator_free);
    std::vector<std::string> names;
    const char* name = nullptr;
    while (git_reference_next_name(&name, raw) == 0) names.emplace_back(name);
    git_error_clear();
    std::sort(names.begin(), names.end());
    for (const auto& n : names) add(n.c_str());
    return out;
}

sc::Result<void> write_fetch_head(git_repository& repo, std::string_view text) {
    const std::filesystem::path file = std::filesystem::path(git_repository_path(&repo)) / "FETCH_HEAD";
    if (const int err = sequencer::replace_file_atomically(file, text); err != 0)
        return std::unexpected(sc::with_context("Failed to write FETCH_HEAD",
                                                sc::io_error_text(std::error_code(err, std::generic_category()))));
    return {};
}

}  // namespace git_logic::remotes
