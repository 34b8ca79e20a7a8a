#include "git_logic/worktree/merge_to_disk.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <git2/sys/index.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "git_logic/commits/literal_pathspec.hpp"
#include "git_logic/config/config_values.hpp"
#include "git_logic/filters/lfs_status.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/rules/attributes_text.hpp"
#include "git_logic/filters/checkout_attributes.hpp"
#include "git_logic/sequencer/conflict_placement.hpp"
#include "git_logic/sequencer/conflict_sides.hpp"
#include "git_logic/sequencer/replay_merge.hpp"
#include "git_logic/worktree/checkout.hpp"
#include "git_logic/worktree/checkout_progress.hpp"
#include "git_logic/worktree/file_directory_clash.hpp"
#include "git_logic/worktree/index_lock.hpp"
#include "git_logic/worktree/index_refresh.hpp"
#include "git_logic/worktree/tree_writes.hpp"
#include "git_logic/worktree/workspace_dirty.hpp"
#include "git_logic/worktree/path_obstacles.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"

namespace git_logic::worktree {

using repository::StatusSender;
using repository::write_ops_logger;

using sequencer::merge_trees_for_replay;
using sequencer::place_conflicts_for_checkout;

using commits::LiteralPathSpec;

using shared_contracts::BackendError;
using shared_contracts::CachedCommit;
using shared_contracts::ObjectId;
using shared_contracts::Result;

namespace {

using repository::IndexHandle;


using repository::lookup_tree;

}  // namespace

namespace {

// What the merge puts on disk, measured against HEAD's old tree (the working tree, which is
// clean): the stage-0 entries that differ (written), the paths HEAD has that the merge lacks
// altogether (removed), and the conflicted paths (their files are libgit2's to compose).
struct MergeWrites {
    std::vector<TreeChange> entries;  // old side: HEAD's entry; new side: the merge's, mode 0 when removed
    std::vector<std::string> conflicted;
};

Result<MergeWrites> merge_writes(git_repository* repository, git_tree* head_tree, git_index* merged) {
    MergeWrites writes;
    {
        git_index_conflict_iterator* raw = nullptr;
        if (const int rc = git_index_conflict_iterator_new(&raw, merged); rc < 0)
            return std::unexpected(BackendError::from_git_error(rc));
        const repository::GitHandle<git_index_conflict_iterator, git_index_conflict_iterator_free> it(raw);
        const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
        while (git_index_conflict_next(&ancestor, &ours, &theirs, it.get()) == 0) {
            for (const git_index_entry* e : {ancestor, ours, theirs})
                if (e != nullptr) writes.conflicted.emplace_back(e->path);
        }
        git_error_clear();
        std::sort(writes.conflicted.begin(), writes.conflicted.end());
        writes.conflicted.erase(std::unique(writes.conflicted.begin(), writes.conflicted.end()), writes.conflicted.end());
    }
    git_diff* raw = nullptr;
    if (const int rc = git_diff_tree_to_index(&raw, repository, head_tree, merged, nullptr); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::DiffHandle diff(raw);
    const auto is_conflicted = [&](const char* path) {
        return std::binary_search(writes.conflicted.begin(), writes.conflicted.end(), std::string(path));
    };
    const std::size_t n = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        const char* path = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
        if (path == nullptr || is_conflicted(path)) continue;
        TreeChange change{path};
        if (delta->status != GIT_DELTA_ADDED) {
            change.old_id = delta->old_file.id;
            change.old_mode = delta->old_file.mode;
        }
        if (delta->status != GIT_DELTA_DELETED) {
            change.new_id = delta->new_file.id;
            change.new_mode = delta->new_file.mode;
        }
        writes.entries.push_back(std::move(change));
    }
    return writes;
}

// Both sides of a conflicted file merged with the markers in the configured style, as git writes
// them: where no ancestor holds the path (added on both sides), git's diff3 and zdiff3 styles
// still label the empty base, which libgit2 leaves bare. Nothing where the sides are not merged
// as text here (a side missing, or libgit2 failing them).
std::optional<std::string> merged_with_markers(git_repository* repository, const git_index_entry* ancestor,
                                               const git_index_entry* ours, const git_index_entry* theirs,
                                               const sequencer::ReplayMarkerLabels& labels, std::string_view style,
                                               bool bare_base = false) {
    if (ours == nullptr || theirs == nullptr) return std::nullopt;
    git_merge_file_options options;
    git_merge_file_options_init(&options, GIT_MERGE_FILE_OPTIONS_VERSION);
    options.ancestor_label = labels.ancestor.c_str();
    options.our_label = "HEAD";
    options.their_label = labels.theirs.c_str();
    if (style == "diff3") options.flags |= GIT_MERGE_FILE_STYLE_DIFF3;
    if (style == "zdiff3") options.flags |= GIT_MERGE_FILE_STYLE_ZDIFF3;
    git_merge_file_result result{};
    int rc = 0;
    if (ancestor != nullptr || bare_base) {
        rc = git_merge_file_from_index(&result, repository, ancestor, ours, theirs, &options);
    } else {
        auto ours_blob = repository::lookup_blob(repository, ours->id);
        auto theirs_blob = repository::lookup_blob(repository, theirs->id);
        if (!ours_blob || !theirs_blob) {
            git_error_clear();
            return std::nullopt;
        }
        const auto input = [](const git_blob* blob, const git_index_entry* entry) {
            git_merge_file_input in;
            git_merge_file_input_init(&in, GIT_MERGE_FILE_INPUT_VERSION);
            in.ptr = static_cast<const char*>(git_blob_rawcontent(blob));
            in.size = static_cast<std::size_t>(git_blob_rawsize(blob));
            in.path = entry->path;
            in.mode = entry->mode;
            return in;
        };
        git_merge_file_input base;
        git_merge_file_input_init(&base, GIT_MERGE_FILE_INPUT_VERSION);
        base.ptr = "";
        base.size = 0;
        base.path = ours->path;
        base.mode = ours->mode;
        const git_merge_file_input ours_in = input(ours_blob->get(), ours);
        const git_merge_file_input theirs_in = input(theirs_blob->get(), theirs);
        rc = git_merge_file(&result, &base, &ours_in, &theirs_in, &options);
    }
    if (rc < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::string text(result.ptr != nullptr ? result.ptr : "", result.len);
    git_merge_file_result_free(&result);
    return text;
}

// What the merge writes for the conflicted `path` in place of the bytes libgit2 composed: the
// markers with the labelled base where libgit2 left the base of a file added on both sides bare.
std::optional<std::string> relabelled_conflict(git_repository* repository, git_index* merged, const std::string& path,
                                               std::string_view composed, const sequencer::ReplayMarkerLabels& labels,
                                               std::string_view style) {
    if (style != "diff3" && style != "zdiff3") return std::nullopt;
    const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
    if (git_index_conflict_get(&ancestor, &ours, &theirs, merged, path.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    if (ancestor != nullptr || ours == nullptr || theirs == nullptr) return std::nullopt;
    if (!S_ISREG(ours->mode) || !S_ISREG(theirs->mode)) return std::nullopt;
    const auto bare = merged_with_markers(repository, nullptr, ours, theirs, labels, style, true);
    if (!bare || *bare != composed) return std::nullopt;
    return merged_with_markers(repository, nullptr, ours, theirs, labels, style);
}

// The files libgit2 composes for the conflicted paths (markers, the side kept for a binary or a
// link, `<path>~<label>` beside a clash), written into a private folder in the Git directory
// and handed to the working-tree writer from there: libgit2 never writes the working tree.
// libgit2 composes them as stored (no filter of its own: it would read the attributes the
// working tree had before the merge); each file's bytes become a blob, as git's merge writes
// its conflicted contents, and the writer checks it out with the merge's attributes, the ones
// every other file of the merge and a later status or abort read.
Result<void> write_conflicted_files(git_repository* repository, git_index* merged,
                                    const std::vector<std::string>& conflicted, git_checkout_options options,
                                    const sequencer::ReplayMarkerLabels& labels, std::string_view style,
                                    worktree::WorktreeWriter& writer) {
    if (conflicted.empty()) return {};
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path scratch = std::filesystem::path(git_repository_path(repository)) /
                                          fmt::format("{}{}-{}", kConflictScratchPrefix, ::getpid(), counter++);
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    if (!std::filesystem::create_directory(scratch, ec) || ec)
        return std::unexpected(shared_contracts::with_context("Failed to prepare the conflicted files", ec.message()));
    struct Gone {
        std::filesystem::path folder;
        ~Gone() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } gone{scratch};
    const LiteralPathSpec pathspec(conflicted);
    const std::string target = scratch.string();
    options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_ALLOW_CONFLICTS | GIT_CHECKOUT_DONT_UPDATE_INDEX |
                                GIT_CHECKOUT_DONT_WRITE_INDEX | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    options.target_directory = target.c_str();
    options.paths = pathspec.array;
    options.progress_cb = nullptr;
    options.disable_filters = 1;
    if (const int rc = git_checkout_index(repository, merged, &options); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to compose the conflicted files"));
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::recursive_directory_iterator(scratch, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec)) files.push_back(it->path());
    }
    if (ec) return std::unexpected(shared_contracts::with_context("Failed to read the conflicted files", ec.message()));
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files) {
        const std::string path = file.lexically_relative(scratch).generic_string();
        const auto status = std::filesystem::symlink_status(file, ec);
        Result<struct stat> written;
        if (std::filesystem::is_symlink(status)) {
            written = writer.write_bytes(path, std::filesystem::read_symlink(file, ec).string(), GIT_FILEMODE_LINK);
        } else {
            const bool executable = (status.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
            std::ifstream in(file, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.eof() && in.fail())
                return std::unexpected(shared_contracts::with_context("Failed to read the conflicted files", path));
            if (auto relabelled = relabelled_conflict(repository, merged, path, bytes, labels, style))
                bytes = std::move(*relabelled);
            git_oid blob{};
            if (const int rc = git_blob_create_from_buffer(&blob, repository, bytes.data(), bytes.size()); rc < 0)
                return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to store a conflicted file"));
            written = writer.write_object(path, blob, executable ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB);
        }
        if (!written) return std::unexpected(std::move(written.error()));
    }
    return {};
}

// Makes `index` hold the entries of `merged`, conflict stages included; a stage-0 entry that
// names what the index had already keeps its stat data.
Result<void> take_merged_index(git_index* index, git_index* merged) {
    std::vector<std::pair<std::string, git_index_entry>> next;
    const std::size_t count = git_index_entrycount(merged);
    next.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        git_index_entry entry = *git_index_get_byindex(merged, i);
        if (git_index_entry_stage(&entry) == 0) {
            const git_index_entry* had = git_index_get_bypath(index, entry.path, 0);
            if (had != nullptr && had->mode == entry.mode && git_oid_equal(&had->id, &entry.id)) entry = *had;
        }
        next.emplace_back(entry.path, entry);
    }
    if (const int rc = git_index_clear(index); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to check out conflicted index to working directory"));
    for (auto& [path, entry] : next) {
        entry.path = path.c_str();
        if (const int rc = git_index_add(index, &entry); rc < 0)
            return std::unexpected(shared_contracts::git_error_with_context(rc, "Failed to check out conflicted index to working directory"));
    }
    for (std::size_t i = 0; i < git_index_name_entrycount(merged); ++i) {
        const git_index_name_entry* name = git_index_name_get_byindex(merged, i);
        if (git_index_name_add(index, name->ancestor, name->ours, name->theirs) < 0) git_error_clear();
    }
    return {};
}

// merge.conflictStyle as configured ("" where unset).
std::string conflict_style(git_repository* repository) {
    const repository::ConfigHandle config = config::config_snapshot(repository);
    return config ? config::config_string(config.get(), "merge.conflictstyle").value_or("") : "";
}

// The text each conflicted attributes file gets on disk, as git's merged tree holds it: both
// sides merged with the markers (in the configured style), or the one side there is. git checks
// every file of the merge out with these, so what the pause writes is what a status and an abort
// then read from the working tree.
std::map<std::string, std::string> written_attributes(git_repository* repository, git_index* merged,
                                                      const std::vector<std::string>& conflicted,
                                                      const sequencer::ReplayMarkerLabels& labels) {
    std::map<std::string, std::string> texts;
    const std::string style = conflict_style(repository);
    for (const std::string& path : conflicted) {
        if (!filters::is_attributes_file(path)) continue;
        const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
        if (git_index_conflict_get(&ancestor, &ours, &theirs, merged, path.c_str()) < 0) {
            git_error_clear();
            continue;
        }
        if (ours == nullptr || theirs == nullptr) {
            const git_index_entry* side = ours != nullptr ? ours : theirs;
            if (side == nullptr) continue;
            const repository::BlobHandle blob = rules::bounded_attributes_blob(repository, side->id, path, false);
            if (blob)
                texts.emplace(path, std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                                static_cast<std::size_t>(git_blob_rawsize(blob.get()))));
            continue;
        }
        if (auto text = merged_with_markers(repository, ancestor, ours, theirs, labels, style))
            texts.emplace(path, std::move(*text));
    }
    return texts;
}

Result<void> step(const DiskPauseHook& at_step, DiskPauseStep s) { return at_step ? at_step(s) : Result<void>{}; }

// HEAD as it is before anything changes, to be put back if the checkout fails: its commit and
// tree, and the branch it names (none: detached).
struct HeadAtStart {
    ObjectId commit;
    repository::TreeHandle tree;
    std::optional<std::string> branch;
};

Result<HeadAtStart> read_head_at_start(git_repository* repository) {
    auto head_commit = resolve_head_commit(repository);
    if (!head_commit) return std::unexpected(head_commit.error());
    git_commit* raw_head = nullptr;
    const git_oid head_oid = head_commit->to_git_oid();
    if (auto r = shared_contracts::map_git_error_with_context(git_commit_lookup(&raw_head, repository, &head_oid),
                                                              "Failed to find current commit");
        !r)
        return std::unexpected(std::move(r.error()));
    repository::CommitHandle head(raw_head);
    git_tree* raw_head_tree = nullptr;
    if (const int rc = git_commit_tree(&raw_head_tree, head.get()); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    HeadAtStart start{*head_commit, repository::TreeHandle(raw_head_tree), std::nullopt};
    git_reference* raw_ref = nullptr;
    if (git_reference_lookup(&raw_ref, repository, "HEAD") == 0) {
        repository::ReferenceHandle ref(raw_ref);
        if (git_reference_type(ref.get()) == GIT_REFERENCE_SYMBOLIC) start.branch = git_reference_symbolic_target(ref.get());
    } else {
        git_error_clear();
    }
    return start;
}

// The merge, in memory, with every conflicted file placed where the index records it (so that
// an abort, ours or git's, removes it with the rest of the conflict); a file meeting a folder is
// put beside it under git's name for it: "d~HEAD" for ours, "d~<short id> (<title>)" for the
// commit's.
Result<IndexHandle> merged_index_for_disk(git_repository* repository, const CachedCommit& ours,
                                          const CachedCommit& theirs, const CachedCommit* ancestor) {
    auto ours_tree = lookup_tree(repository, ours.tree_id);
    if (!ours_tree) return std::unexpected(ours_tree.error());
    auto theirs_tree = lookup_tree(repository, theirs.tree_id);
    if (!theirs_tree) return std::unexpected(theirs_tree.error());
    repository::TreeHandle ancestor_tree;
    if (ancestor != nullptr) {
        auto t = lookup_tree(repository, ancestor->tree_id);
        if (!t) return std::unexpected(t.error());
        ancestor_tree = std::move(*t);
    }
    auto merge = merge_trees_for_replay(repository, ancestor_tree.get(), ours_tree->get(), theirs_tree->get(),
                                        "Failed to perform three-way merge in memory");
    if (!merge) return std::unexpected(std::move(merge.error()));
    IndexHandle merged = std::move(*merge);
    const ClashLabels aside{"HEAD", fmt::format("{} ({})", theirs.id.short_hex(), theirs.title)};
    if (auto clashed = mark_file_directory_clashes(merged.get(), ancestor_tree.get(), ours_tree->get(),
                                                   theirs_tree->get(), &aside);
        !clashed)
        return std::unexpected(clashed.error());
    if (auto placed = place_conflicts_for_checkout(merged.get(), aside); !placed)
        return std::unexpected(std::move(placed.error()));
    return merged;
}

// HEAD back where it stood, after a failed checkout that had detached it at `ours`; a HEAD that
// cannot be put back is named in `error` with the mend.
void put_head_back(git_repository* repository, const HeadAtStart& start, const ObjectId& ours, BackendError& error) {
    const git_oid old_oid = start.commit.to_git_oid();
    const int rc = start.branch ? git_repository_set_head(repository, start.branch->c_str())
                                : git_repository_set_head_detached(repository, &old_oid);
    if (rc >= 0) return;
    const std::string why = shared_contracts::git_error_to_string(rc);
    write_ops_logger().error("Could not put HEAD back after a failed disk checkout: {}", why);
    const std::string mend =
        start.branch ? fmt::format("git checkout {}", start.branch->substr(start.branch->rfind("refs/heads/") == 0 ? 11 : 0))
                     : fmt::format("git checkout --detach {}", start.commit.short_hex());
    error = BackendError::generic(fmt::format("{}. HEAD could not be put back ({}): it is detached at {}; `{}` puts it back",
                                              error.display(), why, ours.short_hex(), mend));
}

}  // namespace

Result<void> checkout_merge_to_disk(git_repository* repository, const CachedCommit& ours, const CachedCommit& theirs,
                                    const CachedCommit* ancestor, const StatusSender& status_sender,
                                    const shared_contracts::OperationMetadata& metadata, const DiskPauseHook& at_step) {
    write_ops_logger().info("Checking out merge to disk: ours='{}', theirs='{}', ancestor='{}'", ours.id.short_hex(),
                            theirs.id.short_hex(), ancestor ? ancestor->id.short_hex() : std::string("empty tree"));

    // Refusals first: nothing has changed yet.
    auto lfs = filters::detect_lfs_status(repository);
    if (!lfs) return std::unexpected(lfs.error());
    if (*lfs != shared_contracts::LfsStatus::NotUsed) return std::unexpected(BackendError::generic(kLfsCheckoutRefusal));
    // The index lock is held from before the first file is written until the index is: a kill
    // in between leaves it, as a killed git checkout does. It comes before the dirty check, so
    // that what is checked is what gets written over.
    auto lock = IndexLock::acquire(repository);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto dirty = is_workspace_dirty(repository);
    if (!dirty) return std::unexpected(dirty.error());
    if (*dirty) return std::unexpected(BackendError::generic(kDirtyCheckoutRefusal));
    // As git refreshes the index before a merge: files only copied or touched keep their content
    // and get their new stat data in the index written below.
    refresh_index_stat_data(repository, lock->index());

    auto start = read_head_at_start(repository);
    if (!start) return std::unexpected(std::move(start.error()));
    const repository::TreeHandle& head_tree = start->tree;
    auto merge = merged_index_for_disk(repository, ours, theirs, ancestor);
    if (!merge) return std::unexpected(std::move(merge.error()));
    IndexHandle merged = std::move(*merge);

    // From the first change on, a failure puts the files, the links that gave way and HEAD back
    // before it is returned (the lock goes with `lock`, the index unwritten). A file where a
    // folder must be made goes only when HEAD's tree has it (the working tree is clean); a link
    // there, or at a path written, gives way and comes back with a put-back.
    const worktree::MayRemoveFile tracked = [&head_tree](std::string_view leading) {
        const auto entry = repository::tree_entry_at(head_tree.get(), std::string(leading).c_str());
        return entry && entry->is_blob();
    };
    auto writer = worktree::WorktreeWriter::open(repository, tracked);
    if (!writer) return std::unexpected(std::move(writer.error()));
    writer->record_undo(head_tree.get());
    const auto put_back = [&](BackendError error) -> Result<void> {
        const auto missed = writer->undo();
        const std::string left_aside = writer->left_aside_note();
        if (!missed.empty() || !left_aside.empty())
            error = worktree::told_after_put_back(error, true, missed, worktree::kResetHardMend, left_aside);
        if (start->commit != ours.id) put_head_back(repository, *start, ours.id, error);
        return std::unexpected(std::move(error));
    };

    // The state naming the start, then HEAD, then the files.
    if (auto r = step(at_step, DiskPauseStep::BeforeFirstWrite); !r) return r;
    if (start->commit != ours.id) {
        const git_oid ours_oid = ours.id.to_git_oid();
        if (auto r = shared_contracts::map_git_error_with_context(
                git_repository_set_head_detached(repository, &ours_oid),
                fmt::format("Failed to set HEAD to detached state at commit '{}'", ours.id.short_hex()));
            !r)
            return r;
    }
    if (auto r = step(at_step, DiskPauseStep::HeadDetached); !r) return put_back(std::move(r.error()));

    const sequencer::ReplayMarkerLabels labels = sequencer::replay_marker_labels(theirs, ancestor != nullptr);
    CheckoutProgressState progress{CheckoutProgressThrottle(CheckoutProgressThrottle::Clock::now()), metadata,
                                   &status_sender};
    git_checkout_options options;
    git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
    options.ancestor_label = labels.ancestor.c_str();
    options.our_label = "HEAD";
    options.their_label = labels.theirs.c_str();
    // From the files HEAD's old tree describes (a clean working tree) straight to the merge: a
    // file of the old tree that the merge lacks is removed, every other one written once.
    auto writes = merge_writes(repository, head_tree.get(), merged.get());
    if (!writes) return put_back(std::move(writes.error()));
    git_index* const index = lock->index();
    // The repository's index (the lock's, in memory) becomes the merged one, conflict entries
    // included; the written files give their entries the stat data.
    if (auto r = take_merged_index(index, merged.get()); !r) return put_back(std::move(r.error()));
    writer->take_attributes_from(merged.get(), written_attributes(repository, merged.get(), writes->conflicted, labels));
    if (auto done = worktree::write_tree_side(*writer, writes->entries, worktree::TreeSide::New, index, &progress); !done)
        return put_back(shared_contracts::with_context("Failed to check out conflicted index to working directory",
                                                       done.error().display()));
    if (auto done = write_conflicted_files(repository, merged.get(), writes->conflicted, options, labels,
                                             conflict_style(repository), *writer); !done)
        return put_back(shared_contracts::with_context("Failed to check out conflicted index to working directory",
                                                       done.error().display()));
    if (auto folders = writer->verify_folders(); !folders) return put_back(std::move(folders.error()));
    if (auto r = step(at_step, DiskPauseStep::FilesWritten); !r) return put_back(std::move(r.error()));
    if (auto staged = lock->stage(); !staged) return put_back(std::move(staged.error()));
    if (auto installed = lock->install(); !installed) return put_back(std::move(installed.error()));
    writer->drop_undo();
    if (auto r = step(at_step, DiskPauseStep::IndexWritten); !r) return r;
    write_ops_logger().info("Successfully checked out merge result to disk.");
    return {};
}

}  // namespace git_logic::worktree
