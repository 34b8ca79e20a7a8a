#include "git_logic/rules/reachable_rules.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "git_logic/repository/git_handles.hpp"

namespace git_logic::rules {

struct TreeFolders::State {
    git_repository* repository = nullptr;
    repository::TreeHandle tree;  // walked when first asked about; none once walked
    bool known = false;           // whether `folders` holds every folder (false: nothing is left out)
    std::unordered_set<std::string> folders;

    void walk() {
        if (!tree) return;
        const repository::TreeHandle top = std::move(tree);
        folders.insert(std::string());
        // Each folder with its path, without recursion (trees run deep).
        std::vector<std::pair<std::string, repository::TreeHandle>> pending;
        git_tree* copy = nullptr;
        if (git_tree_dup(&copy, top.get()) < 0) {
            git_error_clear();
            return;
        }
        pending.emplace_back(std::string(), repository::TreeHandle(copy));
        while (!pending.empty()) {
            auto [path, folder] = std::move(pending.back());
            pending.pop_back();
            for (std::size_t i = 0; i < git_tree_entrycount(folder.get()); ++i) {
                const git_tree_entry* entry = git_tree_entry_byindex(folder.get(), i);
                if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) continue;
                std::string below = path.empty() ? std::string(git_tree_entry_name(entry))
                                                 : path + "/" + git_tree_entry_name(entry);
                git_tree* raw = nullptr;
                if (git_tree_lookup(&raw, repository, git_tree_entry_id(entry)) < 0) {
                    git_error_clear();
                    return;  // a tree that cannot be read: nothing is left out
                }
                folders.insert(below);
                pending.emplace_back(std::move(below), repository::TreeHandle(raw));
            }
        }
        known = true;
    }
};

TreeFolders::TreeFolders(std::unique_ptr<State> state) : state_(std::move(state)) {}
TreeFolders::TreeFolders(TreeFolders&&) noexcept = default;
TreeFolders& TreeFolders::operator=(TreeFolders&&) noexcept = default;
TreeFolders::~TreeFolders() = default;

TreeFolders TreeFolders::of_tree(git_repository* repository, const git_tree* tree) {
    auto state = std::make_unique<State>();
    state->repository = repository;
    git_tree* copy = nullptr;
    if (tree != nullptr && git_tree_dup(&copy, const_cast<git_tree*>(tree)) == 0) state->tree.reset(copy);
    else git_error_clear();
    return TreeFolders(std::move(state));
}

TreeFolders TreeFolders::of_index(const git_index* index) {
    auto state = std::make_unique<State>();
    if (index == nullptr) return TreeFolders(std::move(state));
    state->folders.insert(std::string());
    std::string_view last;  // entries in path order: a folder's entries follow one another
    for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
        const std::string_view path(git_index_get_byindex(const_cast<git_index*>(index), i)->path);
        const std::size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) continue;
        const std::string_view folder = path.substr(0, slash);
        if (folder == last) continue;
        last = folder;
        // The folder and every folder above it.
        for (std::size_t end = folder.size(); end != std::string_view::npos && end > 0;
             end = folder.rfind('/', end - 1)) {
            if (!state->folders.insert(std::string(folder.substr(0, end))).second) break;
        }
    }
    state->known = true;
    return TreeFolders(std::move(state));
}

bool TreeFolders::has(std::string_view folder) const {
    state_->walk();
    if (!state_->known) return true;
    return state_->folders.contains(std::string(folder));
}

namespace {

// The fixed leading folders of a rule's pattern, relative to its file's folder ("vendor/lib" of
// "vendor/lib/*.so"); nothing where the pattern may match in any folder, or could not be told.
std::optional<std::string_view> leading_folders(std::string_view line) {
    if (line.starts_with("[attr]") || line.starts_with('!')) return std::nullopt;
    std::size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') {
        if (line[end] == '\\') return std::nullopt;  // escaped: left as it is
        ++end;
    }
    std::string_view pattern = line.substr(0, end);
    if (pattern.starts_with('/')) pattern.remove_prefix(1);
    while (pattern.ends_with('/')) pattern.remove_suffix(1);
    // A pattern of one name matches in any folder.
    if (pattern.find('/') == std::string_view::npos) return std::nullopt;
    const std::string_view fixed = pattern.substr(0, pattern.find_first_of("*?["));
    const std::size_t slash = fixed.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    return fixed.substr(0, slash);
}

}  // namespace

std::string rules_reaching(std::string_view rules, std::string_view folder, const TreeFolders& folders) {
    std::string out;
    out.reserve(rules.size() < 4096 ? rules.size() : 4096);
    std::string below;
    while (!rules.empty()) {
        const std::size_t eol = rules.find('\n');
        const std::string_view line = rules.substr(0, eol == std::string_view::npos ? rules.size() : eol + 1);
        rules.remove_prefix(line.size());
        if (const auto leading = leading_folders(line)) {
            below.assign(folder);
            if (!below.empty()) below.push_back('/');
            below.append(*leading);
            if (!folders.has(below)) continue;
        }
        out.append(line);
    }
    return out;
}

}  // namespace git_logic::rules
