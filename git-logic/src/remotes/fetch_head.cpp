#include "git_logic/remotes/fetch_head.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "git_logic/remotes/fetch_plan.hpp"
#include "git_logic/sequencer/git_dir_file.hpp"

namespace git_logic::remotes {

namespace sc = shared_contracts;

namespace {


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

std::string fetch_head_text(git_repository& repo, const FetchRefPlan& plan, std::string_view url) {
    std::string shown;
    for (const char c : fetch_head_url(url)) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    // git's lookup_commit_reference_gently: only a commit (through any tags) is for merge.
    const auto names_commit = [&](const git_oid& id) {
        git_object* raw = nullptr;
        if (git_object_lookup(&raw, &repo, &id, GIT_OBJECT_ANY) < 0) {
            git_error_clear();
            return false;
        }
        git_object* peeled = nullptr;
        const bool commit = git_object_peel(&peeled, raw, GIT_OBJECT_COMMIT) == 0;
        if (!commit) git_error_clear();
        git_object_free(peeled);
        git_object_free(raw);
        return commit;
    };
    std::vector<bool> merge;
    for (const auto& ref : plan.refs) merge.push_back(ref.merge && names_commit(ref.oid));
    std::string text;
    for (const bool pass : {true, false})
        for (std::size_t i = 0; i < plan.refs.size(); ++i) {
            if (merge[i] != pass) continue;
            char hex[GIT_OID_HEXSZ + 1] = {};
            git_oid_tostr(hex, sizeof hex, &plan.refs[i].oid);
            text += fmt::format("{}\t{}\t{}{}\n", hex, pass ? "" : "not-for-merge", description(plan.refs[i].remote), shown);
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
