/*
 * Turns requested file changes into the removals and upserts (path, object id and mode) that
 * describe a new tree. process_file_modification_intents checks the paths, collects those that go
 * away, and passes each intent with one shared IntentContext to process_intent, which picks a
 * handler by action and content source. The handlers take their id and mode from the working file,
 * selected lines, an index stage, a conflict record or a commit, and some answer with a removal
 * when the chosen source has no entry. Results keep the order of the intents, and the first error
 * ends the run without a partial list.
 */
#include "git_logic/commits/tree_from_intents.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "git_logic/commits/tree_from_intents_partial.hpp"
#include "git_logic/commits/tree_from_intents_workdir.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/worktree/page_path_check.hpp"

namespace git_logic::commits {

using sequencer::ConflictFileRecord;
using sequencer::ConflictFileRecords;
using repository::write_ops_logger;
namespace {

using repository::IndexHandle;

namespace source = shared_contracts::content_source;
namespace action = shared_contracts::modification_action;
using shared_contracts::BackendError;
using shared_contracts::FileModificationIntent;
using shared_contracts::ObjectId;
using shared_contracts::ResolutionStrategy;
using shared_contracts::Result;
using tree_modification::Remove;
using tree_modification::Upsert;

using RepositoryHandle = repository::RepositoryHandle;

BackendError git_failure(int rc, std::string_view context) {
    return shared_contracts::with_context(context, shared_contracts::git_error_to_string(rc));
}

// What the handlers of one run share. The pointers are borrowed, and checkin points to a local of
// process_file_modification_intents, so a context must not be kept beyond that call. base_tree may
// be null, which base_mode treats as an empty tree; conflict_records may be null as long as no
// intent draws on conflict data.
struct IntentContext {
    git_repository* repository;
    const git_tree* base_tree;
    std::filesystem::path workdir;
    const ConflictFileRecords* conflict_records;
    filters::CheckinAttributes* checkin;  // the attributes git add reads
};

Result<TreeModification> upsert_from_workdir_file(const IntentContext& ctx, const FileModificationIntent& intent) {
    std::optional<ReadStat> read;
    auto id = create_blob_from_workdir_file(ctx.repository, ctx.workdir, intent.path, *ctx.checkin, &read);
    if (!id) return std::unexpected(std::move(id.error()));
    auto mode = lookup_file_mode(ctx.repository, ctx.base_tree, ctx.workdir, intent.path);
    if (!mode) return std::unexpected(std::move(mode.error()));
    // read is whatever create_blob_from_workdir_file reported about its reading of the file. It
    // goes along just for content taken whole from the working tree; the other upserts here leave
    // it out.
    return Upsert{intent.path, intent.old_path, *id, *mode, read};
}

Result<TreeModification> from_workspace(const IntentContext& ctx, const FileModificationIntent& intent) {
    git_submodule* raw_submodule = nullptr;
    // A lookup that fails for whatever reason sends the path down the ordinary file route, so its
    // error message is cleared rather than returned.
    if (git_submodule_lookup(&raw_submodule, ctx.repository, intent.path.c_str()) < 0) {
        git_error_clear();
        return upsert_from_workdir_file(ctx, intent);
    }
    repository::SubmoduleHandle submodule(raw_submodule);
    git_repository* raw_repository = nullptr;
    if (git_submodule_open(&raw_repository, submodule.get()) < 0) {
        git_error_clear();
        return std::unexpected(BackendError::generic(fmt::format(
            "Cannot stage submodule '{}' because it is not initialized. Run 'git submodule update --init' first.",
            intent.path)));
    }
    RepositoryHandle submodule_repository(raw_repository);
    git_reference* raw_head = nullptr;
    // A submodule that has no commit yet has an unborn HEAD, and that fails here, since there is
    // no commit id to record.
    if (const int rc = git_repository_head(&raw_head, submodule_repository.get()); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    repository::ReferenceHandle head(raw_head);
    const git_oid* target = git_reference_target(head.get());
    // git_repository_head follows a symbolic HEAD to the branch it names, so a target is expected;
    // the zero id covers a reference without one.
    const ObjectId id = target != nullptr ? ObjectId::from_git_oid(*target) : ObjectId::zero();
    // The entry records the commit the submodule has checked out. Uncommitted changes inside the
    // submodule have no part in it.
    return Upsert{intent.path, intent.old_path, id, kModeGitlink};
}

Result<TreeModification> from_partial_stage(const IntentContext& ctx, const FileModificationIntent& intent,
                                            const source::FromPartialStage& partial) {
    std::vector<std::uint32_t> keys;
    keys.reserve(partial.staged_lines.size());
    // A staged line is passed on by its canonical index alone, in the order the intent lists it.
    for (const auto& line : partial.staged_lines) keys.push_back(line.canonical_line_index);
    auto id = create_partially_staged_blob(ctx.repository, ctx.base_tree, intent.path, keys, *ctx.checkin);
    if (!id) return std::unexpected(std::move(id.error()));
    // The selected lines are staged; the entry keeps its mode (a new file gets the mode git add gives it).
    auto mode = lookup_base_or_file_mode(ctx.repository, ctx.base_tree, ctx.workdir, intent.path);
    if (!mode) return std::unexpected(std::move(mode.error()));
    return Upsert{intent.path, intent.old_path, *id, *mode};
}

Result<TreeModification> conflict_from_index(const IntentContext& ctx, const FileModificationIntent& intent,
                                             ResolutionStrategy strategy) {
    // A merged result is whatever the working file now holds, so it is staged like a plain
    // workspace file and the index stages are not consulted.
    if (strategy == ResolutionStrategy::Merged) return upsert_from_workdir_file(ctx, intent);
    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, ctx.repository); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    IndexHandle index(raw_index);
    // The repository hands out a cached index. Reading it without force reloads it only if the
    // file on disk has changed, so stages written by another process are seen.
    if (const int rc = git_index_read(index.get(), 0); rc < 0) return std::unexpected(BackendError::from_git_error(rc));
    // For a conflicted path git keeps the common ancestor at stage 1, our side at 2 and their side
    // at 3. Choosing ours therefore looks up stage 2, and theirs stage 3.
    const int stage = strategy == ResolutionStrategy::Ours ? 2 : 3;
    const git_index_entry* entry = git_index_get_bypath(index.get(), intent.path.c_str(), stage);
    // A missing stage is taken to mean that side deleted the file, so choosing it removes the
    // path.
    if (entry == nullptr) return Remove{intent.path};
    // The entry belongs to the index and is valid only while the handle above lives, so its id and
    // mode are copied into the result.
    return Upsert{intent.path, intent.old_path, ObjectId::from_git_oid(entry->id), entry->mode};
}

// The mode of the base tree's entry at `path`; nothing where the base tree has none.
std::optional<std::uint32_t> base_mode(const git_tree* base_tree, const std::string& path) {
    git_tree_entry* raw = nullptr;
    // The null test comes first, so libgit2 is not called without a tree. A failed lookup counts
    // as an absent path, and its message is cleared because absence is a normal answer here.
    if (base_tree == nullptr || git_tree_entry_bypath(&raw, base_tree, path.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    repository::TreeEntryHandle entry(raw);
    return static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()));
}

// A path that is new to the base tree counts as a regular file, so a result of kModeTree proves
// that the base tree really has a folder there.
std::uint32_t base_mode_or_regular(const git_tree* base_tree, const std::string& path) {
    return base_mode(base_tree, path).value_or(kModeRegular);
}

// The first leading folder of `path` that the base tree holds as a file, if any.
std::optional<std::string> leading_file(const git_tree* base_tree, std::string_view path) {
    // Each round tests the part before the next slash: for a/b/c.txt that is a, then a/b. The full
    // path is not tested, as no slash follows it.
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        std::string leading(path.substr(0, slash));
        const auto mode = base_mode(base_tree, leading);
        // If the base tree has nothing at a, it has nothing at a/b either, so deeper levels need
        // no lookup.
        if (!mode) return std::nullopt;
        // Anything other than a folder blocks the path, a link or a submodule included. If a is a
        // file, the answer for a/b/c.txt is a.
        if (*mode != kModeTree) return leading;
    }
    return std::nullopt;
}

Result<TreeModification> conflict_from_conflict_data(const IntentContext& ctx, const FileModificationIntent& intent,
                                                     ResolutionStrategy strategy) {
    if (ctx.conflict_records == nullptr) {
        return std::unexpected(BackendError::generic(
            fmt::format("ConflictFromConflictData used for '{}' but no conflict data provided", intent.path)));
    }
    const ConflictFileRecord* record = nullptr;
    for (const auto& candidate : *ctx.conflict_records) {
        // Records are matched on the intent's current path alone, and the first match wins;
        // old_path plays no part in the search.
        if (candidate.file.path == intent.path) {
            record = &candidate;
            break;
        }
    }
    if (record == nullptr) {
        return std::unexpected(BackendError::generic(fmt::format("File '{}' not found in conflict data", intent.path)));
    }
    if (strategy == ResolutionStrategy::Merged) {
        return std::unexpected(BackendError::generic(fmt::format(
            "Merged resolution strategy for in-memory conflicts is not yet supported for file '{}'", intent.path)));
    }
    // Merged was turned away above, so from here on whatever is not ours is read as theirs.
    const bool ours = strategy == ResolutionStrategy::Ours;
    const std::optional<ObjectId>& id = ours ? record->ours_id : record->theirs_id;
    if (!id) {
        write_ops_logger().debug("No '{}' blob for '{}' in conflict data, treating as deletion", ours ? "ours" : "theirs",
                                 intent.path);
        return Remove{intent.path};
    }
    // A file that met a folder of the same name (a file/directory conflict) cannot take the
    // folder's place without dropping the folder's files: that is resolved on disk.
    if (base_mode_or_regular(ctx.base_tree, intent.path) == kModeTree)
        return std::unexpected(BackendError::generic(fmt::format(
            "'{}' is a folder on the branch and a file in the commit; resolve this conflict on disk", intent.path)));
    // Nor does a folder take the place of the branch's file.
    if (auto file = leading_file(ctx.base_tree, intent.path))
        return std::unexpected(BackendError::generic(fmt::format(
            "'{}' is a file on the branch and a folder in the commit; resolve this conflict on disk", *file)));
    // The chosen side's own mode: a link, an executable or a submodule stays one. A record
    // without modes falls back to the base tree's.
    const std::optional<std::uint32_t>& mode = ours ? record->ours_mode : record->theirs_mode;
    // For example, if the chosen side records mode 100755 while the base tree has 100644, the
    // entry becomes 100755. With no recorded mode it would stay 100644, and a path unknown to the
    // base tree would get the regular mode.
    return Upsert{intent.path, intent.old_path, *id, mode ? *mode : base_mode_or_regular(ctx.base_tree, intent.path)};
}

Result<TreeModification> from_commit(const IntentContext& ctx, const FileModificationIntent& intent,
                                     const source::FromCommit& from) {
    const git_oid commit_oid = from.commit_oid.to_git_oid();
    git_commit* raw_commit = nullptr;
    if (const int rc = git_commit_lookup(&raw_commit, ctx.repository, &commit_oid); rc < 0) {
        return std::unexpected(git_failure(rc, fmt::format("Failed to find commit for '{}'", from.commit_oid)));
    }
    repository::CommitHandle commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (const int rc = git_commit_tree(&raw_tree, commit.get()); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    repository::TreeHandle tree(raw_tree);
    git_tree_entry* raw_entry = nullptr;
    // A failed lookup is read as the commit not having this path, so taking the path as it is in
    // that commit means removing it.
    if (git_tree_entry_bypath(&raw_entry, tree.get(), intent.path.c_str()) < 0) {
        git_error_clear();
        return Remove{intent.path};
    }
    repository::TreeEntryHandle entry(raw_entry);
    // A folder where the commit has this path: the path as the commit has it is that folder, with
    // everything below it.
    return Upsert{intent.path, intent.old_path, ObjectId::from_git_oid(*git_tree_entry_id(entry.get())),
                  static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()))};
}

Result<TreeModification> process_intent(const IntentContext& ctx, const FileModificationIntent& intent) {
    // Deletions leave first, because only AddOrUpdate carries a source and std::get below would
    // throw for another action.
    if (std::holds_alternative<action::Delete>(intent.action)) return Remove{intent.path};
    const auto& content = std::get<action::AddOrUpdate>(intent.action).source;
    if (std::holds_alternative<source::FromWorkspace>(content)) return from_workspace(ctx, intent);
    if (const auto* partial = std::get_if<source::FromPartialStage>(&content)) return from_partial_stage(ctx, intent, *partial);
    if (const auto* index = std::get_if<source::ConflictFromIndex>(&content)) {
        return conflict_from_index(ctx, intent, index->strategy);
    }
    if (const auto* data = std::get_if<source::ConflictFromConflictData>(&content)) {
        return conflict_from_conflict_data(ctx, intent, data->strategy);
    }
    // The last case is assumed, not tested: std::get throws if the source is something else. A new
    // kind of source needs its own branch above this line.
    return from_commit(ctx, intent, std::get<source::FromCommit>(content));
}

}  // namespace

Result<std::vector<TreeModification>> process_file_modification_intents(
    git_repository* repository, const git_tree* base_tree, std::span<const FileModificationIntent> intents,
    const ConflictFileRecords* conflict_records) {
    write_ops_logger().debug("Processing {} file modification intents", intents.size());
    const char* workdir = git_repository_workdir(repository);
    // A bare repository is refused even when each intent draws on a commit or on conflict data,
    // since the context is built around a working directory.
    if (workdir == nullptr) return std::unexpected(BackendError::internal("Repository has no working directory"));
    // The paths of all intents are checked before the first one is processed, so a bad path at the
    // end of the list stops the run before a handler has done any work.
    for (const FileModificationIntent& intent : intents) {
        // Content from a commit or from in-memory conflict data names a path of a tree; every
        // other intent names one of the working tree and the index.
        const auto* content = std::get_if<action::AddOrUpdate>(&intent.action);
        // A deletion has no content, so content is null and its path is checked as one of the
        // working tree.
        const bool tree_path =
            content != nullptr && (std::holds_alternative<source::FromCommit>(content->source) ||
                                   std::holds_alternative<source::ConflictFromConflictData>(content->source));
        // A renamed file has two paths to check. The null pointer stands for an intent without an
        // old path and is skipped.
        for (const std::string* path : {&intent.path, intent.old_path ? &*intent.old_path : nullptr}) {
            if (path == nullptr) continue;
            auto checked =
                tree_path ? worktree::check_page_path(*path) : worktree::check_page_path(repository, *path, base_tree);
            if (!checked) return std::unexpected(checked.error());
        }
    }

    // The paths the commit removes: their attributes files are not read from the index.
    std::set<std::string, std::less<>> removed;
    // A rename vacates its old path, so that counts as removed too. Deleting a/.gitattributes and
    // renaming b/x to c/x gives the set a/.gitattributes and b/x.
    for (const FileModificationIntent& intent : intents) {
        if (std::holds_alternative<action::Delete>(intent.action)) removed.insert(intent.path);
        if (intent.old_path) removed.insert(*intent.old_path);
    }
    // The set has to be complete by now: it is moved into the attributes object, which then serves
    // all the intents, so a removal late in the list also counts for files handled earlier.
    filters::CheckinAttributes checkin(repository, std::move(removed));
    const IntentContext ctx{repository, base_tree, std::filesystem::path(workdir), conflict_records, &checkin};
    std::vector<TreeModification> modifications;
    modifications.reserve(intents.size());
    for (const FileModificationIntent& intent : intents) {
        auto modification = process_intent(ctx, intent);
        if (!modification) return std::unexpected(std::move(modification.error()));
        modifications.push_back(std::move(*modification));
    }
    write_ops_logger().info("Processed {} intents into tree modifications", modifications.size());
    return modifications;
}

}  // namespace git_logic::commits
