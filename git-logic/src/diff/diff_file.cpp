// Choosing the two sides of a per-file diff and classifying them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "git_logic/diff/content_classification.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/worktree/page_path_check.hpp"
#include "git_logic/worktree/worktree_content.hpp"
#include "git_logic/worktree/worktree_file.hpp"
#include "git_logic/worktree/path_obstacles.hpp"

namespace git_logic::diff {

using repository::BlobHandle;
using repository::IndexHandle;
using repository::OdbHandle;
using repository::TreeEntryHandle;
using repository::TreeHandle;
namespace {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

// One version of the file: absent, a blob of the object database, or content held here (the
// working-tree file in its Git form, a conflict's merged text). Content above the big-file
// threshold, or binary by its first bytes, is never read whole.
struct Side {
    bool present = false;
    std::uint64_t size = 0;
    std::optional<ObjectId> id;
    BlobHandle blob;
    std::string owned;  // the first bytes, or the whole content once loaded
    bool loaded = false;

    std::string_view bytes() const {
        if (blob) {
            return std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                    static_cast<std::size_t>(git_blob_rawsize(blob.get())));
        }
        return owned;
    }
    std::optional<ContentSample> sample() const {
        if (!present) return std::nullopt;
        return ContentSample{size, bytes()};
    }
    std::optional<std::string_view> content() const {
        if (!present || !loaded) return std::nullopt;
        return bytes();
    }
};

Side owned_side(std::string content) {
    Side side;
    side.present = true;
    side.loaded = true;
    side.size = content.size();
    side.owned = std::move(content);
    return side;
}

// A blob side; its size is read first and a blob above the threshold is never inflated. With
// `missing_is_absent`, a blob no object store holds is no side; any other failure to read it
// (corrupt, cut short, of another type) is the diff's failure, naming the object.
Result<Side> blob_side(git_repository* repository, const std::optional<ObjectId>& id, std::uint64_t threshold,
                       bool missing_is_absent) {
    Side side;
    if (!id) return side;
    const git_oid oid = id->to_git_oid();
    git_odb* raw_odb = nullptr;
    if (const int rc = git_repository_odb(&raw_odb, repository); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    OdbHandle odb(raw_odb);
    std::size_t size = 0;
    git_object_t type{};
    if (git_odb_read_header(&size, &type, odb.get(), &oid) == 0 && size > threshold) {
        side.present = true;
        side.id = id;
        side.size = size;
        return side;
    }
    git_error_clear();
    auto found = repository::find_blob(repository, oid);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
        if (missing_is_absent) return side;
        return std::unexpected(BackendError::git(fmt::format("unable to read {}: object not found", id->to_hex())));
    }
    side.size = static_cast<std::uint64_t>(git_blob_rawsize((*found)->get()));
    side.blob = std::move(**found);
    side.present = true;
    side.loaded = true;
    side.id = id;
    return side;
}

// HEAD's blob id at the path; any failure along the way gives none.
std::optional<ObjectId> head_blob_id(git_repository* repository, const std::string& path) {
    git_object* raw_tree = nullptr;
    if (git_revparse_single(&raw_tree, repository, "HEAD^{tree}") < 0) {
        git_error_clear();
        return std::nullopt;
    }
    TreeHandle tree(reinterpret_cast<git_tree*>(raw_tree));
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree.get(), path.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    TreeEntryHandle entry(raw_entry);
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
    return ObjectId::from_git_oid(*git_tree_entry_id(entry.get()));
}

// The working-tree file in its Git form (to-repository filters applied), read without following
// a symbolic link in a leading folder and without writing anything. No side when the file is
// missing, a directory, or lies beyond a symbolic link (as git shows such a path: deleted).
Result<Side> workdir_side(git_repository* repository, const std::string& path, std::uint64_t threshold) {
    auto root = worktree::open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    auto parent = worktree::open_path_parent(root->get(), path);
    if (!parent) {
        if (parent.error().stop == worktree::LeadingStop::Failed) return std::unexpected(worktree::special_file_error(path));
        return Side();
    }
    const int dir = parent->dir.get();
    const char* name = parent->leaf.c_str();
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return Side();
    if (S_ISLNK(st.st_mode)) {
        // A symbolic link is its target text, as git add stores it.
        auto target = worktree::read_link_at(dir, name);
        if (!target) return Side();
        return owned_side(std::move(*target));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(worktree::special_file_error(path));
    worktree::UniqueFd fd = worktree::open_regular_file_at(dir, name);
    if (!fd) return std::unexpected(worktree::special_file_error(path));
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(worktree::special_file_error(path));
    const auto size = static_cast<std::uint64_t>(st.st_size);

    // The attributes git diff reads: the working tree's files, never through a link.
    filters::CheckinAttributes attributes(repository);
    auto filters = attributes.clean_filters(path);
    if (!filters) return std::unexpected(std::move(filters.error()));
    Side side;
    side.present = true;
    side.size = size;
    if (!*filters) {
        if (size > threshold) return side;
        // The first bytes decide binary content before the rest is read.
        side.owned.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kBinaryProbeBytes)));
        std::size_t got = 0;
        while (got < side.owned.size()) {
            const ssize_t n = ::pread(fd.get(), side.owned.data() + got, side.owned.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        side.owned.resize(got);
        if (is_binary_sample(ContentSample{size, side.owned}, threshold)) return side;
    } else if (size > threshold && worktree::filters_buffer_whole_file(filters->get())) {
        return side;
    }
    auto content = worktree::read_git_form(attributes, fd.get(), path, threshold);
    if (!content) return std::unexpected(std::move(content.error()));
    if (!*content) {
        side.owned.clear();
        side.size = threshold + 1;  // its Git form is larger than the threshold
        return side;
    }
    return owned_side(std::move(**content));
}

struct Tail {
    std::array<std::optional<ContentSample>, 3> samples;
    const Side* old_side = nullptr;
    const Side* new_side = nullptr;
    std::optional<ObjectId> before_commit;
    std::optional<ObjectId> after_commit;
    bool workspace = false;
    bool conflict = false;
};

Result<FileDiff> finish(git_repository* repository, const std::string& path, const Tail& tail, std::uint64_t threshold) {
    auto kind = classify_content_samples(repository, path, tail.samples, threshold);
    if (!kind) return std::unexpected(std::move(kind.error()));
    const FileDiff binary = tail.conflict ? FileDiff(file_diff::BinaryConflict{}) : FileDiff(file_diff::Binary{});
    switch (*kind) {
        case ContentKind::Binary:
            return binary;
        case ContentKind::LfsPointer:
            return lfs_pointer_diff_of(tail.old_side->content(), tail.new_side->content());
        case ContentKind::Submodule:
            return submodule_diff(repository, path, tail.before_commit, tail.after_commit, tail.workspace);
        case ContentKind::Text:
            break;
    }
    // A side left unread is binary by its size or first bytes, whatever the other versions say.
    if ((tail.old_side->present && !tail.old_side->loaded) || (tail.new_side->present && !tail.new_side->loaded))
        return binary;
    auto text = compute_text_diff_of(tail.old_side->content().value_or(std::string_view()),
                                     tail.new_side->content().value_or(std::string_view()), path, threshold);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return binary;
    if (tail.conflict) return file_diff::TextConflict{std::move(**text)};
    return file_diff::Text{std::move(**text)};
}

// Whether the path is in conflict, as git_status_file tells it: the index holds conflict entries
// for it. Read from the index itself: git_status_file compares the whole working tree, which looks
// every submodule up through libgit2 1.5's pattern match, and that leaks its match data each
// time. A path that neither the index, HEAD's tree nor the working tree holds is refused with
// git_status_file's error.
Result<bool> path_conflicted(git_repository* repository, git_index* index, const std::string& path) {
    bool in_index = false;
    for (int stage = 0; stage <= 3; ++stage) in_index = in_index || git_index_get_bypath(index, path.c_str(), stage);
    const bool conflicted = git_index_get_bypath(index, path.c_str(), 1) != nullptr ||
                            git_index_get_bypath(index, path.c_str(), 2) != nullptr ||
                            git_index_get_bypath(index, path.c_str(), 3) != nullptr;
    if (in_index) return conflicted;
    git_object* raw_tree = nullptr;
    if (git_revparse_single(&raw_tree, repository, "HEAD^{tree}") == 0) {
        TreeHandle tree(reinterpret_cast<git_tree*>(raw_tree));
        git_tree_entry* raw_entry = nullptr;
        if (git_tree_entry_bypath(&raw_entry, tree.get(), path.c_str()) == 0) {
            TreeEntryHandle entry(raw_entry);
            if (git_tree_entry_type(entry.get()) != GIT_OBJECT_TREE) return false;
        }
    }
    git_error_clear();
    // The working tree's entry, never reached through a link in a leading folder.
    if (auto root = worktree::open_worktree_root(repository)) {
        if (const auto st = worktree::lstat_beneath(root->get(), path); st && !S_ISDIR(st->st_mode)) return false;
    }
    git_error_clear();
    git_error_set_str(GIT_ERROR_INVALID, ("attempt to get status of nonexistent file '" + path + "'").c_str());
    return std::unexpected(BackendError::from_git_error(GIT_ENOTFOUND));
}

Result<FileDiff> workspace_diff(git_repository* repository, const file_diff_request::Workspace& request) {
    const std::string& path = request.path;
    const std::uint64_t threshold = big_file_threshold(repository);
    git_index* raw_index = nullptr;
    if (const int rc = git_repository_index(&raw_index, repository); rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    IndexHandle index(raw_index);
    auto conflicted = path_conflicted(repository, index.get(), path);
    if (!conflicted) return std::unexpected(std::move(conflicted.error()));
    if (*conflicted) {
        const git_index_entry* ancestor_entry = nullptr;
        const git_index_entry* ours_entry = nullptr;
        const git_index_entry* theirs_entry = nullptr;
        if (const int rc = git_index_conflict_get(&ancestor_entry, &ours_entry, &theirs_entry, index.get(), path.c_str());
            rc < 0) {
            return std::unexpected(BackendError::from_git_error(rc));
        }
        std::optional<ObjectId> ancestor_id;
        if (ancestor_entry != nullptr) ancestor_id = ObjectId::from_git_oid(ancestor_entry->id);
        auto ancestor = blob_side(repository, ancestor_id, threshold, true);
        if (!ancestor) return std::unexpected(std::move(ancestor.error()));
        auto working = workdir_side(repository, path, threshold);
        if (!working) return std::unexpected(std::move(working.error()));
        auto head = blob_side(repository, head_blob_id(repository, path), threshold, true);
        if (!head) return std::unexpected(std::move(head.error()));
        Tail tail{{ancestor->sample(), head->sample(), std::nullopt}, &*head, &*working};
        tail.workspace = true;
        tail.conflict = true;
        return finish(repository, path, tail, threshold);
    }
    auto head = blob_side(repository, head_blob_id(repository, path), threshold, true);
    if (!head) return std::unexpected(std::move(head.error()));
    auto working = workdir_side(repository, path, threshold);
    if (!working) return std::unexpected(std::move(working.error()));
    Tail tail{{head->sample(), working->sample(), std::nullopt}, &*head, &*working};
    tail.workspace = true;
    return finish(repository, path, tail, threshold);
}

Result<FileDiff> historical_diff(git_repository* repository, const file_diff_request::Historical& request) {
    const std::uint64_t threshold = big_file_threshold(repository);
    const std::string& old_path = request.old_path ? *request.old_path : request.path;
    auto old_id = blob_id_for_path_in_commit(repository, old_path, request.start_commit);
    if (!old_id) return std::unexpected(std::move(old_id.error()));
    auto new_id = blob_id_for_path_in_commit(repository, request.path, request.end_commit);
    if (!new_id) return std::unexpected(std::move(new_id.error()));
    auto old_side = blob_side(repository, *old_id, threshold, true);
    if (!old_side) return std::unexpected(std::move(old_side.error()));
    auto new_side = blob_side(repository, *new_id, threshold, true);
    if (!new_side) return std::unexpected(std::move(new_side.error()));
    Tail tail{{old_side->sample(), new_side->sample(), std::nullopt}, &*old_side, &*new_side};
    tail.before_commit = request.start_commit;
    tail.after_commit = request.end_commit;
    return finish(repository, request.path, tail, threshold);
}

Result<FileDiff> conflict_diff(git_repository* repository, const file_diff_request::InMemoryConflict& request) {
    const auto& record = request.record;
    const std::string& path = record.file.path;
    if (!std::holds_alternative<shared_contracts::conflict_status::Conflicted>(record.file.conflict_status)) {
        return historical_diff(repository, {path, request.old_commit, request.new_commit, std::nullopt});
    }
    const std::uint64_t threshold = big_file_threshold(repository);
    auto ancestor = blob_side(repository, record.ancestor_id, threshold, false);
    if (!ancestor) return std::unexpected(std::move(ancestor.error()));
    auto ours_id = blob_id_for_path_in_commit(repository, path, request.old_commit);
    if (!ours_id) return std::unexpected(std::move(ours_id.error()));
    auto theirs_id = blob_id_for_path_in_commit(repository, path, request.new_commit);
    if (!theirs_id) return std::unexpected(std::move(theirs_id.error()));
    auto ours = blob_side(repository, *ours_id, threshold, true);
    if (!ours) return std::unexpected(std::move(ours.error()));
    auto theirs = blob_side(repository, *theirs_id, threshold, true);
    if (!theirs) return std::unexpected(std::move(theirs.error()));

    // The merged text with its markers is diffed as it stands; it is not written anywhere.
    Side merged;
    const Side* new_side = &*theirs;
    if (record.merged_content) {
        merged = owned_side(*record.merged_content);
        new_side = &merged;
    }
    Tail tail{{ancestor->sample(), ours->sample(), theirs->sample()}, &*ours, new_side};
    tail.before_commit = request.old_commit;
    tail.after_commit = request.new_commit;
    tail.conflict = true;
    return finish(repository, path, tail, threshold);
}

}  // namespace

Result<FileDiff> compute_file_diff(git_repository* repository, const FileDiffRequest& request) {
    if (const auto* workspace = std::get_if<file_diff_request::Workspace>(&request)) {
        if (auto checked = worktree::check_page_path(repository, workspace->path); !checked)
            return std::unexpected(checked.error());
        return workspace_diff(repository, *workspace);
    }
    if (const auto* historical = std::get_if<file_diff_request::Historical>(&request)) {
        for (const std::string* path : {&historical->path, historical->old_path ? &*historical->old_path : nullptr}) {
            if (!path) continue;
            if (auto checked = worktree::check_page_path(*path); !checked) return std::unexpected(checked.error());
        }
        return historical_diff(repository, *historical);
    }
    return conflict_diff(repository, std::get<file_diff_request::InMemoryConflict>(request));
}

}  // namespace git_logic::diff
