#include "git_logic/filters/lfs_status.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/config/config_values.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::filters {

using repository::BlobHandle;
using repository::ConfigHandle;
using repository::ObjectHandle;
using repository::TreeHandle;
using config::config_has;
namespace {

using shared_contracts::LfsStatus;

// The bytes of HEAD's top-level .gitattributes, or nothing when any step finds nothing.
std::optional<std::string> head_gitattributes(git_repository* repository) {
    git_object* raw_commit = nullptr;
    if (git_revparse_single(&raw_commit, repository, "HEAD^{commit}") < 0) return std::nullopt;
    ObjectHandle commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, reinterpret_cast<git_commit*>(commit.get())) < 0) return std::nullopt;
    TreeHandle tree(raw_tree);
    const git_tree_entry* entry = git_tree_entry_byname(tree.get(), ".gitattributes");
    if (entry == nullptr || git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return std::nullopt;
    git_blob* raw_blob = nullptr;
    if (git_blob_lookup(&raw_blob, repository, git_tree_entry_id(entry)) < 0) return std::nullopt;
    BlobHandle blob(raw_blob);
    return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                       static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

// Whether a line of the file gives some path (or a macro) the attribute "filter" the value "lfs",
// read as git reads the lines: blank and "#" lines are nothing, the first word is the pattern
// (in double quotes when it starts with one), the words after it are its attributes.
bool assigns_lfs_filter(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t start = line.find_first_not_of(kBlanks);
        if (start == std::string_view::npos || line[start] == '#') continue;
        line.remove_prefix(start);
        std::size_t pattern_end = 0;
        if (line.front() == '"') {
            for (pattern_end = 1; pattern_end < line.size() && line[pattern_end] != '"'; ++pattern_end)
                if (line[pattern_end] == '\\') ++pattern_end;
            ++pattern_end;
        } else {
            pattern_end = line.find_first_of(kBlanks);
        }
        if (pattern_end >= line.size()) continue;
        line.remove_prefix(pattern_end);
        while (!line.empty()) {
            const std::size_t word = line.find_first_not_of(kBlanks);
            if (word == std::string_view::npos) break;
            line.remove_prefix(word);
            const std::size_t word_end = std::min(line.find_first_of(kBlanks), line.size());
            if (line.substr(0, word_end) == "filter=lfs") return true;
            line.remove_prefix(word_end);
        }
    }
    return false;
}

}  // namespace

shared_contracts::Result<LfsStatus> detect_lfs_status(git_repository* repository) {
    const auto attributes = head_gitattributes(repository);
    git_error_clear();
    // The words are ASCII, so reading the raw bytes equals reading the decoded text.
    if (!attributes || !assigns_lfs_filter(*attributes)) return LfsStatus::NotUsed;
    const ConfigHandle config = config::config_snapshot(repository);
    if (!config) return std::unexpected(shared_contracts::BackendError::generic("Failed to read the repository configuration"));
    const bool configured = config_has(config.get(), "filter.lfs.smudge") || config_has(config.get(), "filter.lfs.clean");
    return configured ? LfsStatus::Active : LfsStatus::Misconfigured;
}

}  // namespace git_logic::filters
