#include "git_logic/status/working_tree_status.hpp"

#include <git2.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "git_logic/config/config_values.hpp"
#include "git_logic/rules/attribute_sources.hpp"
#include "git_logic/status/directory_walk.hpp"
#include "git_logic/status/hash_set.hpp"
#include "git_logic/status/head_tree_cache.hpp"
#include "git_logic/status/index_file.hpp"
#include "git_logic/status/path_hash.hpp"
#include "git_logic/status/repo_handle.hpp"
#include "git_logic/status/result_assembly.hpp"
#include "git_logic/status/worker_threads.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/objects/object_readers.hpp"
#include "git_logic/worktree/checkout_content.hpp"
#include "git_logic/worktree/path_obstacles.hpp"

namespace git_logic::status {

using shared_contracts::BackendError;
using shared_contracts::ChangedFile;
using shared_contracts::Result;

unsigned available_parallelism() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return 4;
}

namespace {

std::unexpected<BackendError> fail(std::string_view context, std::string_view message = {}) {
    if (message.empty()) return std::unexpected(BackendError::generic(std::string(context)));
    return std::unexpected(shared_contracts::with_context(context, message));
}

// Whether every ".gitattributes" the index holds stands in the working tree as a regular file:
// where one does not, git reads the index's, which no listing of the walk shows.
bool indexed_attributes_in_place(git_repository* repo, const IndexFile& index) {
    std::optional<worktree::UniqueFd> root;
    for (const IndexEntry& e : index.entries) {
        if (e.stage != 0 || !worktree::is_attributes_file(e.path)) continue;
        if (!root) {
            auto opened = worktree::open_worktree_root(repo);
            if (!opened) return false;
            root.emplace(std::move(*opened));
        }
        const auto st = worktree::lstat_beneath(root->get(), std::string(e.path));
        if (!st || !S_ISREG(st->st_mode)) return false;
    }
    return true;
}

ChangeTestSettings read_settings(git_repository* repo, const IndexFile& index) {
    ChangeTestSettings s;
    const repository::ConfigHandle config = config::config_snapshot(repo);
    if (git_config* cfg = config.get()) {
        s.only_worktree_attributes =
            rules::attributes_only_in_worktree(repo, cfg) && indexed_attributes_in_place(repo, index);
        s.file_mode = config::config_bool(cfg, "core.filemode", true);
        s.trust_ctime = config::config_bool(cfg, "core.trustctime", true);
        if (config::config_string(cfg, "core.checkstat") == "minimal") {
            s.check_inode = false;
            s.trust_ctime = false;
        }
    }
    s.index_mtime_s = index.file_mtime_s;
    s.index_mtime_ns = index.file_mtime_ns;
    return s;
}

struct HeadTree {
    bool unborn = false;
    git_oid tree_id{};
};

Result<HeadTree> read_head_tree(git_repository* repo) {
    HeadTree head;
    git_reference* ref = nullptr;
    int rc = git_repository_head(&ref, repo);
    if (rc == GIT_EUNBORNBRANCH) {
        // A branch without commits yet: everything is compared with the empty tree.
        git_error_clear();
        head.unborn = true;
        return head;
    }
    if (rc < 0) return fail("Failed to get HEAD", last_git_message());
    git_object* commit = nullptr;
    rc = git_reference_peel(&commit, ref, GIT_OBJECT_COMMIT);
    git_reference_free(ref);
    if (rc < 0) return fail("Failed to peel HEAD to commit", last_git_message());
    const git_oid* tree = git_commit_tree_id(reinterpret_cast<git_commit*>(commit));
    if (!tree) {
        git_object_free(commit);
        return fail("Failed to get tree from HEAD commit", last_git_message());
    }
    head.tree_id = *tree;
    git_object_free(commit);
    return head;
}

// One thread flattens HEAD's trees per this many entries expected: each opens a handle of its
// own to read them through, which costs about what reading a few thousand entries does (200
// trees of 100 files: 8.7 ms on one thread, 7.0 on three or four, 7.8 on six, 13.5 on 15).
constexpr std::uint64_t kEntriesPerFlattener = 6000;

unsigned flattening_threads(unsigned threads, std::uint64_t expected_entries) {
    return static_cast<unsigned>(std::min<std::uint64_t>(threads, 1 + expected_entries / kEntriesPerFlattener));
}

// Flattens HEAD's tree; a cache that proves too small is replaced by a larger one.
// `taken`: the index entries the cache already holds with their stat data.
Result<std::unique_ptr<HeadTreeCache>> build_cache(git_repository* repo, const std::string& workdir,
                                                   const HeadTree& head, std::uint64_t estimate,
                                                   const IndexFile& index, IndexRanges& taken, unsigned threads) {
    for (int attempt = 0; attempt < 6; ++attempt, estimate *= 4) {
        auto cache = HeadTreeCache::with_capacity(estimate);
        if (!cache) return fail("Failed to build tree cache", cache.error());
        if (head.unborn) return std::move(*cache);
        auto built = build_head_tree_cache(repo, workdir, head.tree_id, **cache,
                                           flattening_threads(threads, estimate), &index, &taken);
        if (built) return std::move(*cache);
        if (!(*cache)->overflowed()) return fail("Failed to build tree cache", built.error());
        estimate = std::max<std::uint64_t>(estimate, (*cache)->entry_count());
    }
    return fail("Failed to build tree cache", "HEAD's tree has too many entries");
}

// Whether `held` is the index file `index_path` whose entries `index` read, which hold HEAD's
// tree `head` as a whole by the index's own cached tree ids.
bool held_index_is_head(git_index* held, const std::string& index_path, const IndexFile& index, const HeadTree& head) {
    const std::size_t count = index.entries.size();
    if (head.unborn || count == 0 || !index_is_tree(index, head.tree_id)) return false;
    const char* held_path = git_index_path(held);
    if (held_path == nullptr || index_path != held_path || git_index_entrycount(held) != count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* h = git_index_get_byindex(held, i);
        const IndexEntry& e = index.entries[i];
        if (h == nullptr || h->mode != e.mode || GIT_INDEX_ENTRY_STAGE(h) != 0 ||
            (h->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0 ||
            std::memcmp(h->id.id, e.id.data(), 20) != 0 || e.path != h->path)
            return false;
    }
    return true;
}

// One walker per this many tracked files: a walker lists and stats about 400 files a
// millisecond, and beyond a few of them the file system's own locks and the thread starts
// take what more would save (20,000 files over 200 folders: 12 ms on 6 walkers, 12 on 15).
constexpr std::size_t kFilesPerWalker = 4000;
// Walkers share out directories: a tree of a few folders gains nothing from more of them than
// it has folders to list, and every thread costs its start (most of a small repository's scan).
constexpr std::size_t kFoldersPerWalker = 8;

}  // namespace

unsigned walker_count(unsigned workers, std::size_t tracked_files, std::size_t tracked_dirs) {
    const std::size_t by_job =
        std::min(1 + tracked_files / kFilesPerWalker, 1 + tracked_dirs / kFoldersPerWalker);
    return static_cast<unsigned>(std::clamp<std::size_t>(by_job, 1, std::max(workers, 1u)));
}

Result<std::vector<ChangedFile>> compute_working_tree_status(const std::string& path,
                                                             const WorkingTreeStatusOptions& options) {
    repository::ensure_libgit2();
    if (options.thread_count && *options.thread_count == 0) return fail("Invalid thread count: must be at least 1");

    git_repository* raw = nullptr;
    if (objects::open_repository_with_readers(&raw, path.c_str(), 0) < 0)
        return fail("Failed to discover repository", last_git_message());
    RepoHandle repo(raw);
    const char* wd = git_repository_workdir(raw);
    if (!wd) return fail("Bare repository not supported");
    std::string workdir(wd);
    while (workdir.size() > 1 && workdir.back() == '/') workdir.pop_back();
    const std::string index_path = std::string(git_repository_path(raw)) + "index";

    auto head = read_head_tree(raw);
    if (!head) return std::unexpected(head.error());

    // The thread count bounds every stage, not only the walk; more threads than processors only
    // compete for them.
    const unsigned workers = std::min(options.thread_count.value_or(available_parallelism()), available_parallelism());
    // The index first: its cache of tree ids usually spares reading HEAD's trees at all.
    auto index = read_index_file(index_path, workers);
    if (!index) return fail("Failed to load index", index.error());
    if (auto expanded = expand_sparse_directories(*index, raw); !expanded)
        return fail("Failed to load index", expanded.error());
    // Told before the tree cache is filled: whoever waits for it need not wait for that.
    if (options.head_index_told)
        options.head_index_told(options.index_as_head != nullptr &&
                                held_index_is_head(options.index_as_head, index_path, *index, *head));
    IndexRanges taken;
    auto cache =
        build_cache(raw, workdir, *head, std::max<std::uint64_t>(index->entries.size(), 1024), *index, taken, workers);
    if (!cache) return std::unexpected(cache.error());
    HeadTreeCache& tree = **cache;

    PathHashSet gitlink_paths;
    PathHashSet tracked_dirs(index->entries.size() / 8);
    PathHashSet index_only_paths;
    std::vector<StatusRecord> index_records;
    const std::string_view* first_conflict = nullptr;
    std::string_view last_dir;
    auto next_taken = taken.cbegin();
    for (std::size_t i = 0; i < index->entries.size(); ++i) {
        const IndexEntry& e = index->entries[i];
        if (e.stage != 0 && !first_conflict) first_conflict = &e.path;
        if (e.mode == kModeGitlink) gitlink_paths.insert(path_hash(e.path));
        // Every ancestor directory counts as tracked, a submodule's too: a submodule below an
        // otherwise ignored folder must still be reached.
        const std::size_t slash = e.path.rfind('/');
        const std::string_view dir = slash == std::string_view::npos ? std::string_view() : e.path.substr(0, slash);
        if (dir != last_dir) {  // sorted entries: siblings share their ancestors
            for (std::size_t i = e.path.find('/'); i != std::string_view::npos && i <= slash; i = e.path.find('/', i + 1))
                if (i > 0) tracked_dirs.insert(path_hash(e.path.substr(0, i)));
            last_dir = dir;
        }
        // Entries the cache was built from are recorded there already (all merged, ids equal
        // to HEAD's).
        while (next_taken != taken.cend() && next_taken->second <= i) ++next_taken;
        if (next_taken != taken.cend() && next_taken->first <= i) continue;
        const std::uint64_t h = path_hash(e.path);
        auto found = tree.find(h, e.path);
        if (found) record_index_entry(*found->entry, e);
        if (e.stage != 0) continue;
        if (!found) {
            if (e.mode != kModeGitlink) index_only_paths.insert(h);
        } else if (found->entry->settled_by_index) {
            // The working file does not count, neither as a deletion nor as an edit; only what the
            // index itself holds differs from HEAD.
            if (std::memcmp(e.id.data(), found->entry->head_id.data(), 20) != 0 || e.mode != found->entry->head_mode)
                index_records.push_back(make_record(e.path, shared_contracts::ChangeType::Modified));
        }
    }
    if (options.stop_at_first_change && first_conflict) return stop_shortcut_for_conflicts(std::string(*first_conflict));

    const ChangeTestSettings settings = read_settings(raw, *index);
    std::optional<rules::IgnoreRules> ignore_rules;
    if (options.include_untracked) ignore_rules = rules::IgnoreRules::load(raw);
    WalkQueue queue;
    WalkResults results;
    if (!index_records.empty()) results.records.push_back(std::move(index_records));
    queue.pending.push_back({workdir == "/" ? std::string() : workdir, std::string()});
    auto walk = [&] {
        WalkContext ctx{queue,        results,  tree,
                        gitlink_paths, tracked_dirs, index_only_paths, settings,
                        *index,       workdir,      options.include_untracked, options.stop_at_first_change,
                        ignore_rules ? &*ignore_rules : nullptr, options.filter_processes,
                        &options.filter_waiting};
        workdir_walk_worker(ctx);
    };
    run_on_worker_threads(walker_count(workers, index->entries.size(), tracked_dirs.size()), walk);

    return assemble_status_results(AssemblyInput{std::move(results.records), tree, results.unreadable_dirs,
                                                 *index, workdir, raw, options.stop_at_first_change});
}

}  // namespace git_logic::status
