/*
 * Works out a repository's submodules from three sources: the working tree's `.gitmodules`, the
 * gitlinks in the index and those in the head tree. The parsed entries are folded by name into
 * records of name, path and url, which serve both the listing of paths and the lookup of one
 * submodule. A record then leads to the submodule's own repository, for its state and checked-out
 * commit, or to the commit the parent's head tree holds for it. Failing libgit2 calls are cleared
 * and treated as absence, so one unreadable source does not hide the others.
 */
#include "git_logic/config/submodule_config.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "git_logic/config/entry_name.hpp"
#include "git_logic/objects/object_readers.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"

namespace git_logic::config {

using repository::ConfigHandle;
using repository::ConfigIteratorHandle;
using repository::DiffHandle;
using repository::IndexHandle;
using repository::RepositoryHandle;
using repository::TreeEntryHandle;
using repository::TreeHandle;
using repository::head_tree_or_none;
namespace {


// One "submodule.<name>.<key>" entry of `.gitmodules`, in file order (keys are lower case).
struct ModulesEntry {
    std::string name;
    std::string key;
    std::string value;
};

// The entries of the working tree's `.gitmodules`; none when there is no such file.
std::optional<std::vector<ModulesEntry>> read_gitmodules(git_repository* repository) {
    const char* workdir = git_repository_workdir(repository);
    // A bare repository has no working tree, hence no `.gitmodules` to read.
    if (workdir == nullptr) return std::nullopt;
    const std::string file = std::string(workdir) + ".gitmodules";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    git_config* raw = nullptr;
    if (git_config_open_ondisk(&raw, file.c_str()) < 0) {
        git_error_clear();
        // A file that exists but cannot be parsed gives an empty list instead of nullopt; the
        // callers here treat both alike.
        return std::vector<ModulesEntry>{};
    }
    ConfigHandle config(raw);
    git_config_iterator* raw_iterator = nullptr;
    if (git_config_iterator_new(&raw_iterator, config.get()) < 0) {
        git_error_clear();
        return std::vector<ModulesEntry>{};
    }
    ConfigIteratorHandle iterator(raw_iterator);
    std::vector<ModulesEntry> entries;
    git_config_entry* entry = nullptr;
    while (git_config_next(&entry, iterator.get()) == 0) {
        const EntryName parts = split_entry_name(entry->name);
        // Settings without a subsection, such as `submodule.recurse`, belong to no single
        // submodule.
        if (parts.section != "submodule" || !parts.has_subsection || parts.subsection.empty()) continue;
        // Copied because the entry belongs to the iterator and may not outlast the next step. A
        // key written without `=` has a null value, kept here as an empty string.
        entries.push_back({std::string(parts.subsection), std::string(parts.key),
                           entry->value != nullptr ? entry->value : ""});
    }
    // The loop also ends on a read error; the entries gathered until then are kept.
    git_error_clear();
    return entries;
}

// A submodule name libgit2 accepts: no "." or ".." component and no ".git" component.
bool valid_name(std::string_view name) {
    std::size_t start = 0;
    // For "a/b" the components are "a" (start 0, end 1) and "b" (start 2, end 3); start then
    // becomes 4, beyond the size of 3, which ends the loop.
    while (start <= name.size()) {
        auto end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view component = name.substr(start, end - start);
        if (component == "." || component == "..") return false;
        // Setting bit 0x20 lower-cases an ASCII letter, so `.GIT` and `.Git` are refused as well.
        if (component.size() == 4 && component[0] == '.' && (component[1] | 0x20) == 'g' &&
            (component[2] | 0x20) == 'i' && (component[3] | 0x20) == 't')
            return false;
        start = end + 1;
    }
    return true;
}

bool starts_like_option(std::string_view value) { return value.starts_with('-'); }

// What `.gitmodules` says of the submodule `name`: the last value of each key, and whether any
// key libgit2 reads is there.
struct NamedConfig {
    std::optional<std::string> path;
    std::optional<std::string> url;
    bool in_config = false;
};

// Walks the entries in file order, so a later value replaces an earlier one, and a later value
// with a leading dash clears it.
NamedConfig config_of(const std::vector<ModulesEntry>& entries, std::string_view name) {
    NamedConfig out;
    for (const auto& entry : entries) {
        if (entry.name != name) continue;
        if (entry.key == "path") {
            out.in_config = true;
            out.path = starts_like_option(entry.value) ? std::nullopt : std::optional<std::string>(entry.value);
        } else if (entry.key == "url") {
            // A url with a leading dash does not set in_config, whereas such a path does.
            if (starts_like_option(entry.value)) {
                out.url.reset();
            } else {
                out.in_config = true;
                out.url = entry.value;
            }
        } else if (entry.key == "branch" || entry.key == "update" || entry.key == "fetchrecursesubmodules" ||
                   entry.key == "ignore") {
            out.in_config = true;
        }
    }
    return out;
}

// The submodule `name` read as libgit2 reloads it, starting from `path`.
SubmoduleRecord record_of(const std::vector<ModulesEntry>& entries, const std::string& name, std::string path,
                          bool* in_config) {
    const NamedConfig config = config_of(entries, name);
    // Without a configured path the starting one stays. It also stays when the configured path
    // equals the name, which matters when find_submodule starts from the path it searched for.
    if (config.path && *config.path != name) path = *config.path;
    if (in_config != nullptr) *in_config = config.in_config;
    return SubmoduleRecord{name, std::move(path), config.url};
}

IndexHandle index_of(git_repository* repository) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repository) < 0) {
        git_error_clear();
        return nullptr;
    }
    return IndexHandle(raw);
}

bool gitlink_in_index(git_index* index, const std::string& path) {
    if (index == nullptr) return false;
    // Stage 0 holds only merged entries, so a path in conflict is not found.
    const git_index_entry* entry = git_index_get_bypath(index, path.c_str(), 0);
    return entry != nullptr && entry->mode == GIT_FILEMODE_COMMIT;
}

std::optional<git_oid> gitlink_in_tree(git_tree* tree, const std::string& path) {
    if (tree == nullptr) return std::nullopt;
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, tree, path.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    TreeEntryHandle entry(raw);
    if (git_tree_entry_filemode(entry.get()) != GIT_FILEMODE_COMMIT) return std::nullopt;
    // Returned by value, because the id belongs to the entry, which is freed on return.
    return *git_tree_entry_id(entry.get());
}

int collect_gitlink(const char* root, const git_tree_entry* entry, void* payload) {
    // An exception must not cross libgit2's C frames, so it becomes -1, which stops the walk.
    try {
        // `root` is empty at the top and otherwise ends with a slash, so "ext/" and "lib" join to
        // "ext/lib".
        if (git_tree_entry_filemode(entry) == GIT_FILEMODE_COMMIT)
            static_cast<std::vector<std::string>*>(payload)->push_back(std::string(root) + git_tree_entry_name(entry));
        return 0;
    } catch (...) {
        return -1;
    }
}

// The submodule's own repository, opened as git_submodule_open does (exactly its folder's `.git`,
// never a search upwards).
RepositoryHandle open_submodule(git_repository* repository, const SubmoduleRecord& submodule, bool bare) {
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) return nullptr;
    // libgit2 returns the working directory with a trailing slash, so the path can follow
    // directly.
    const std::string git_path = std::string(workdir) + submodule.path + "/.git";
    unsigned int flags = GIT_REPOSITORY_OPEN_NO_SEARCH;
    if (bare) flags |= GIT_REPOSITORY_OPEN_BARE;
    git_repository* raw = nullptr;
    if (objects::open_repository_with_readers(&raw, git_path.c_str(), flags, workdir) < 0) {
        git_error_clear();
        return nullptr;
    }
    return RepositoryHandle(raw);
}

std::size_t delta_count(git_diff* diff) { return diff == nullptr ? 0 : git_diff_num_deltas(diff); }

}  // namespace

std::set<std::string> submodule_paths(git_repository* repository) {
    std::set<std::string> paths;
    const auto entries = read_gitmodules(repository).value_or(std::vector<ModulesEntry>{});
    std::set<std::string> names;
    for (const auto& entry : entries) {
        // A submodule usually has several entries; the first one met handles the whole name, since
        // record_of reads them all. Refused names stay out of `names`, so a gitlink at such a path
        // can still add it.
        if (names.contains(entry.name) || !valid_name(entry.name)) continue;
        names.insert(entry.name);
        paths.insert(record_of(entries, entry.name, entry.name, nullptr).path);
    }
    // A gitlink adds its path unless a submodule is named like it already.
    const auto add_gitlink = [&](const std::string& path) {
        // Compares with names, not paths. With a submodule "lib" at "ext/lib", a gitlink at "lib"
        // is skipped, while one at "ext/lib" is inserted again, which the set absorbs.
        if (names.contains(path)) return;
        names.insert(path);
        paths.insert(path);
    };
    if (IndexHandle index = index_of(repository)) {
        const std::size_t count = git_index_entrycount(index.get());
        for (std::size_t i = 0; i < count; ++i) {
            const git_index_entry* entry = git_index_get_byindex(index.get(), i);
            // The sides of a merge conflict have stages 1 to 3 and are passed over.
            if (entry != nullptr && entry->mode == GIT_FILEMODE_COMMIT && GIT_INDEX_ENTRY_STAGE(entry) == 0)
                add_gitlink(entry->path);
        }
    }
    // Also finds gitlinks that are in the head commit but no longer in the index.
    if (TreeHandle tree = head_tree_or_none(repository)) {
        std::vector<std::string> gitlinks;
        // If the walk fails midway, the gitlinks collected so far are still added.
        if (git_tree_walk(tree.get(), GIT_TREEWALK_PRE, &collect_gitlink, &gitlinks) < 0) git_error_clear();
        for (const auto& path : gitlinks) add_gitlink(path);
    }
    return paths;
}

// Tries the argument as a submodule name first, then as a configured path.
std::optional<SubmoduleRecord> find_submodule(git_repository* repository, std::string_view path) {
    if (git_repository_is_bare(repository)) return std::nullopt;
    const auto entries = read_gitmodules(repository).value_or(std::vector<ModulesEntry>{});
    const IndexHandle index = index_of(repository);
    const TreeHandle tree = head_tree_or_none(repository);
    // record_of returns a record for any name, even an unknown one, so this decides whether it
    // stands for something: a recognised key in `.gitmodules`, or a gitlink at its path in the
    // index or head tree.
    const auto located = [&](const SubmoduleRecord& record, bool in_config) {
        return in_config || gitlink_in_index(index.get(), record.path) || gitlink_in_tree(tree.get(), record.path);
    };

    const std::string name(path);
    bool in_config = false;
    SubmoduleRecord record = record_of(entries, name, name, &in_config);
    if (located(record, in_config)) return record;

    std::string trimmed(path);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    // "ext/lib/" is trimmed to "ext/lib" and matches the entry with that path, whose name may be
    // just "lib". Only the first matching entry is tried.
    for (const auto& entry : entries) {
        if (entry.key != "path" || entry.value != trimmed) continue;
        record = record_of(entries, entry.name, trimmed, &in_config);
        if (located(record, in_config)) return record;
        break;
    }
    return std::nullopt;
}

SubmoduleWorktree submodule_worktree(git_repository* repository, const SubmoduleRecord& submodule) {
    SubmoduleWorktree out;
    RepositoryHandle sub = open_submodule(repository, submodule, false);
    // Here `dirty` keeps its default, so callers need `opens` to tell an unopenable submodule from
    // an unchanged one.
    if (!sub) return out;
    out.opens = true;
    const IndexHandle index = index_of(sub.get());
    if (!index) return out;
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags |= GIT_DIFF_INCLUDE_UNTRACKED;
    // Staged changes are looked for only when there is a head tree; without one, the index is
    // compared just with the working tree.
    if (TreeHandle tree = head_tree_or_none(sub.get())) {
        git_diff* raw = nullptr;
        if (git_diff_tree_to_index(&raw, sub.get(), tree.get(), index.get(), &options) < 0) {
            git_error_clear();
        } else {
            DiffHandle diff(raw);
            if (delta_count(diff.get()) > 0) out.dirty = true;
        }
    }
    git_diff* raw = nullptr;
    if (git_diff_index_to_workdir(&raw, sub.get(), index.get(), &options) < 0) {
        git_error_clear();
    } else {
        DiffHandle diff(raw);
        // Untracked files alone do not make it dirty: 3 deltas with 3 untracked leave the flag
        // alone, while 3 with 2 untracked mean one real change.
        if (delta_count(diff.get()) != git_diff_num_deltas_of_type(diff.get(), GIT_DELTA_UNTRACKED)) out.dirty = true;
    }
    return out;
}

std::optional<git_oid> submodule_checked_out_id(git_repository* repository, const SubmoduleRecord& submodule) {
    // Opened as bare because only HEAD is read, so no working tree is needed.
    RepositoryHandle sub = open_submodule(repository, submodule, true);
    if (!sub) return std::nullopt;
    git_oid id{};
    // Follows a symbolic HEAD through to its commit id; it fails on a branch without commits,
    // which gives nullopt.
    if (git_reference_name_to_id(&id, sub.get(), "HEAD") < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return id;
}

// Reads the parent's head tree, not the submodule, so it works without a checkout and may differ
// from submodule_checked_out_id.
std::optional<git_oid> submodule_head_id(git_repository* repository, const SubmoduleRecord& submodule) {
    const TreeHandle tree = head_tree_or_none(repository);
    return gitlink_in_tree(tree.get(), submodule.path);
}

}  // namespace git_logic::config
