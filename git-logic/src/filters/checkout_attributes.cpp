#include "git_logic/filters/checkout_attributes.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "git_logic/config/config_values.hpp"
#include "git_logic/filters/filter_processes.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/rules/attribute_sources.hpp"
#include "git_logic/rules/attributes_stand_in.hpp"
#include "git_logic/rules/attributes_text.hpp"
#include "git_logic/rules/reachable_rules.hpp"
#include "git_logic/safe_paths/beneath.hpp"

namespace git_logic::filters {

using rules::AttributesOrigin;
using rules::AttributesStandIn;
using rules::attributes_as_git_reads;
using rules::attributes_size_readable;
using rules::read_attributes_beneath;
using rules::read_attributes_blob;
using rules::user_attributes_file;

using shared_contracts::Result;

namespace {

constexpr std::string_view kAttributesFile = ".gitattributes";

std::string attributes_file_in(std::string_view folder) {
    return folder.empty() ? std::string(kAttributesFile) : fmt::format("{}/{}", folder, kAttributesFile);
}

bool path_exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// What the configuration says of every path: whether attributes reach every path whatever the
// tree holds (core.autocrlf, which converts text files without any attribute, or an attributes
// file outside the tree), and which line endings text files get.
struct EveryPath {
    bool attributes = true;
    LineEndingSettings line_endings;
    bool ignore_case = true;  // core.ignorecase: a rule's folders may be spelled otherwise than the tree's
};

EveryPath settings_for_every_path(git_repository* repository) {
    const repository::ConfigHandle config = config::config_snapshot(repository);
    if (!config) return {};
    EveryPath every;
    every.ignore_case = config::config_bool(config.get(), "core.ignorecase", false);
    every.line_endings.autocrlf = config::config_bool(config.get(), "core.autocrlf", false);
    every.line_endings.eol_crlf = config::config_string(config.get(), "core.eol").value_or("") == "crlf";
    every.line_endings.autocrlf_input = config::config_string(config.get(), "core.autocrlf").value_or("") == "input";
    if (every.line_endings.autocrlf) return every;
    const std::string global =
        user_attributes_file(config.get(), git_repository_workdir(repository)).value_or(std::string());
    const std::string info = std::string(git_repository_commondir(repository)) + "info/attributes";
    every.attributes = path_exists(global) || path_exists(info) || path_exists("/etc/gitattributes");
    return every;
}

// The folders of `path`, outermost first ("" for the top).
std::vector<std::string_view> folders_of(std::string_view path) {
    std::vector<std::string_view> folders{std::string_view()};
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        folders.push_back(path.substr(0, slash));
    return folders;
}

}  // namespace

bool is_attributes_file(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == kAttributesFile;
}

struct CheckoutAttributes::State {
    git_repository* repository = nullptr;
    repository::TreeHandle tree;  // the tree being written, when the attributes come from one
    // Each folder's attributes file in the tree being written (none: an empty optional), read
    // as git reads it; from an index, the blob of each one is known from the start. Where the
    // tree has none (or one too large to read), the one standing in the working tree (untracked,
    // or ignored), as git's checkout reads it. Kept for the attributes handle in memory (nothing
    // is written to the object database).
    std::unordered_map<std::string, std::optional<std::string>> files;
    std::unordered_map<std::string, git_oid> indexed;  // folder -> blob, for attributes from an index
    std::optional<safe_paths::UniqueFd> root;
    EveryPath every;
    // The folders of the tree or index being written: while only paths in them are looked up,
    // a rule that reaches none of them is not handed on (rules/reachable_rules.hpp). A path in
    // another folder has every file handed on again whole, from then on.
    std::optional<rules::TreeFolders> folders;
    bool pruning = false;

    // A handle on the same Git directory without a working tree, whose index holds only the
    // attributes files of the tree being written, so that libgit2 reads them and nothing else.
    std::optional<AttributesStandIn> stand_in;
    std::optional<filters::FilterStandIn> filters_as;  // its clean filters run as the repository's
    std::unordered_set<std::string> added;

    std::optional<git_oid> blob_in(std::string_view folder, const std::string& path) {
        if (!tree) {
            const auto known = indexed.find(std::string(folder));
            if (known == indexed.end()) return std::nullopt;
            return known->second;
        }
        git_tree_entry* raw = nullptr;
        if (git_tree_entry_bypath(&raw, tree.get(), path.c_str()) != 0) {
            git_error_clear();
            return std::nullopt;
        }
        const repository::TreeEntryHandle entry(raw);
        if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
        return *git_tree_entry_id(entry.get());
    }

    const std::optional<std::string>& file_in(std::string_view folder) {
        const std::string key(folder);
        if (const auto it = files.find(key); it != files.end()) return it->second;
        std::optional<std::string> text;
        const std::string path = attributes_file_in(folder);
        if (const auto blob = blob_in(folder, path)) text = read_attributes_blob(repository, *blob, path);
        if (!text) text = file_on_disk(path);
        return files.emplace(key, std::move(text)).first->second;
    }

    std::optional<std::string> file_on_disk(const std::string& path) {
        if (!root) {
            auto opened = safe_paths::open_worktree_root(repository);
            root = opened ? std::move(*opened) : safe_paths::UniqueFd();
        }
        if (!*root) return std::nullopt;
        return read_attributes_beneath(root->get(), path);
    }

    // Every attributes file that reaches `path` is in the attributes index before its first look-up.
    Result<void> add_files_for(std::string_view path) {
        for (const std::string_view folder : folders_of(path)) {
            const std::optional<std::string>& text = file_in(folder);
            if (!text) continue;
            std::string file = attributes_file_in(folder);
            if (added.contains(file)) continue;
            if (auto put = stand_in->put(file, pruning ? rules::rules_reaching(*text, folder, *folders) : *text); !put)
                return put;
            added.insert(std::move(file));
        }
        return {};
    }

    bool may_filter(std::string_view path) {
        if (every.attributes) return true;
        // The answer depends on the path's folders alone, whose files never change once read,
        // and a checkout asks folder by folder: the last folder's answer is kept.
        const std::size_t slash = path.rfind('/');
        const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        if (last_folder_known && folder == last_folder) return last_folder_filters;
        bool filters = false;
        for (const std::string_view above : folders_of(path))
            if (file_in(above)) {
                filters = true;
                break;
            }
        last_folder.assign(folder);
        last_folder_known = true;
        last_folder_filters = filters;
        return filters;
    }
    std::string last_folder;
    bool last_folder_known = false;
    bool last_folder_filters = false;

    Result<bool> ready_for(std::string_view path) {
        if (!may_filter(path)) return false;
        if (!stand_in) {
            pruning = folders && !every.ignore_case;
            auto opened = AttributesStandIn::open(repository);
            if (!opened) return std::unexpected(std::move(opened.error()));
            stand_in.emplace(std::move(*opened));
            filters_as.emplace(stand_in->get(), repository);
        }
        const std::size_t slash = path.rfind('/');
        if (pruning && !folders->has(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash))) {
            pruning = false;
            if (auto whole = hand_on_whole(); !whole) return std::unexpected(std::move(whole.error()));
        }
        if (auto added_files = add_files_for(path); !added_files) return std::unexpected(std::move(added_files.error()));
        return true;
    }

    // Every attributes file handed on so far, with all its rules.
    Result<void> hand_on_whole() {
        for (const auto& [folder, text] : files) {
            if (!text || !added.contains(attributes_file_in(folder))) continue;
            if (auto put = stand_in->put(attributes_file_in(folder), *text); !put) return put;
        }
        return {};
    }
};

CheckoutAttributes::CheckoutAttributes(std::unique_ptr<State> state) : state_(std::move(state)) {}
CheckoutAttributes::CheckoutAttributes(CheckoutAttributes&&) noexcept = default;
CheckoutAttributes& CheckoutAttributes::operator=(CheckoutAttributes&&) noexcept = default;
CheckoutAttributes::~CheckoutAttributes() = default;

CheckoutAttributes CheckoutAttributes::of_tree(git_repository* repository, const git_tree* tree) {
    auto state = std::make_unique<State>();
    state->repository = repository;
    state->every = settings_for_every_path(repository);
    git_tree* copy = nullptr;
    if (tree != nullptr && git_tree_dup(&copy, const_cast<git_tree*>(tree)) == 0) state->tree.reset(copy);
    else git_error_clear();
    if (state->tree) state->folders.emplace(rules::TreeFolders::of_tree(repository, state->tree.get()));
    return CheckoutAttributes(std::move(state));
}

CheckoutAttributes CheckoutAttributes::of_index(git_repository* repository, git_index* index) {
    auto state = std::make_unique<State>();
    state->repository = repository;
    state->every = settings_for_every_path(repository);
    if (index == nullptr) return CheckoutAttributes(std::move(state));
    state->folders.emplace(rules::TreeFolders::of_index(index));
    for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        const std::string_view path(entry->path);
        if (!is_attributes_file(path)) continue;
        const std::size_t slash = path.rfind('/');
        // Stage 0, else ours (a conflicted attributes file, as git reads it).
        const int stage = git_index_entry_stage(entry);
        if (stage != 0 && stage != 2) continue;
        const std::string folder(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
        if (stage == 0 || !state->indexed.contains(folder)) state->indexed[folder] = entry->id;
    }
    return CheckoutAttributes(std::move(state));
}

CheckoutAttributes CheckoutAttributes::of_merge(git_repository* repository, git_index* index,
                                                const std::map<std::string, std::string>& written) {
    CheckoutAttributes attributes = of_index(repository, index);
    for (const auto& [path, text] : written) {
        if (!is_attributes_file(path)) continue;
        const std::size_t slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        std::optional<std::string> rules;
        if (attributes_size_readable(text.size(), path, AttributesOrigin::Blob)) rules = attributes_as_git_reads(text, path);
        attributes.state_->indexed.erase(folder);
        attributes.state_->files[std::move(folder)] = std::move(rules);
        attributes.state_->last_folder_known = false;
    }
    return attributes;
}

bool CheckoutAttributes::may_set_attributes(std::string_view path) { return state_->may_filter(path); }
Result<bool> CheckoutAttributes::ready_for(std::string_view path) { return state_->ready_for(path); }
git_repository* CheckoutAttributes::lookup() const { return state_->stand_in ? state_->stand_in->get() : nullptr; }
const LineEndingSettings& CheckoutAttributes::line_endings() const { return state_->every.line_endings; }

}  // namespace git_logic::filters
