#include "git_logic/worktree/writer/worktree_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "folder_removal.hpp"
#include "git_logic/commits/tree_from_intents_workdir.hpp"
#include "git_logic/config/config_values.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/objects/blob_stream.hpp"
#include "git_logic/worktree/nested_repository.hpp"
#include "git_logic/worktree/writer/tree_entry_names.hpp"
#include "writer_entries.hpp"
#include "writer_thread_pool.hpp"


namespace git_logic::worktree {

using shared_contracts::BackendError;
using shared_contracts::Result;
using namespace writer_entries;

int WorktreeWriter::take_away(int dir, const std::string& leaf, std::string_view path) {
    if (keeps_aside()) {
        // Into the working-tree root, so that the folders it leaves can go empty; where a mount
        // lies between, it is not kept.
        // What is kept is what stood at the name before the rename: whatever is swapped in at the
        // kept name after it is never put back.
        struct stat kept {};
        if (::fstatat(dir, leaf.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0) kept = {};
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string aside = temporary_name();
            if (::renameat2(dir, leaf.c_str(), root_.get(), aside.c_str(), RENAME_NOREPLACE) == 0) {
                if (const auto& hook = worktree_writer_test_hooks().after_keeping_exchange) hook(root_.get(), aside.c_str());
                record(UndoStep::Kind::Removed, path, aside, {}, &kept);
                return 0;
            }
            if (errno == ENOENT) return 0;
            if (errno != EEXIST) break;
        }
        record(UndoStep::Kind::Lost, path);
    } else {
        record(UndoStep::Kind::Removed, path);  // its tree entry is what comes back
    }
    return ::unlinkat(dir, leaf.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

// Clears the name for a rename: a folder there goes with what it holds (what the caller allowed:
// for a checkout, tracked files and those a .gitignore ignores; for a discard, everything, as
// `git checkout -- <path>`), unless a nested repository is inside. 0 or an errno.
int WorktreeWriter::make_room(int dir, const std::string& leaf, std::string_view path, bool& occupied,
                              std::string* link_target) {
    struct stat st {};
    occupied = false;
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    // A file or link is replaced in one step by the new one (replace_name): at no moment is the
    // name missing.
    occupied = !S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode) && link_target != nullptr) {
        if (auto target = read_link_at(dir, leaf.c_str())) *link_target = std::move(*target);
    }
    if (occupied) return 0;
    if (::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0) {
        record(UndoStep::Kind::FolderRemoved, path);
        return 0;
    }
    if (errno == ENOENT) return 0;
    if (is_nested_repository(dir, leaf.c_str())) return ENOTEMPTY;
    // What a folder held is not kept: a put-back after a tree has it written again, any other
    // names it as not put back.
    record(undo_tree_ ? UndoStep::Kind::FolderRemoved : UndoStep::Kind::Lost, path);
    if (const int err = remove_entry_at(dir, leaf.c_str()); err != 0) return err;
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ENOTEMPTY;  // something was kept
    return 0;
}

Result<struct stat> WorktreeWriter::put_submodule(std::string_view path) {
    if (!git_accepts_path(path, GIT_FILEMODE_COMMIT)) return std::unexpected(path_git_refuses(path));
    auto parent = parent_of(path, undoing_ ? Reach::CreateMissingOnly : Reach::Create);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::unexpected(io_failure("write", path, ENOTDIR));
    const int dir = (*parent)->dir;
    const std::string& leaf = (*parent)->leaf;
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        if (const int err = take_away(dir, leaf, path); err != 0) return std::unexpected(io_failure("write", path, err));
    }
    if (::mkdirat(dir, leaf.c_str(), 0777) == 0) record(UndoStep::Kind::FolderMade, path);
    else if (errno != EEXIST) return std::unexpected(io_failure("write", path, errno));
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_failure("write", path, errno));
    return st;
}

bool WorktreeWriter::keeps_aside_at(std::string_view path, Before before) {
    if (!keeps_aside()) return false;
    if (before != Before::FileOrNothing || !undo_tree_ || !file_modes_) return true;
    if (!undo_content_) undo_content_.emplace(CheckoutContent::of_tree(repository_, undo_tree_.get()));
    return undo_content_->may_set_attributes(path);
}

WorktreeWriter::Landing WorktreeWriter::landing(int dir, std::string leaf, std::string_view path, std::string_view bytes,
                                                std::uint32_t mode, Before before) {
    Landing landing;
    landing.dir = dir;
    landing.leaf = std::move(leaf);
    landing.bytes = bytes;
    landing.mode = mode;
    landing.link = mode == GIT_FILEMODE_LINK && symlinks_;
    // Where the tree put back has the file the plan replaces, no link target is needed and no
    // old entry is kept: nothing to look at before the exchange.
    landing.replace = before == Before::FileOrNothing ? Landing::Replace::ExpectedFile : Landing::Replace::LookFirst;
    landing.keep = keeps_aside_at(path, before);
    // A link the tree being put back lacks comes back from its target, where it is not kept.
    landing.needs_link_target = recording() && undo_tree_ && !landing.keep;
    landing.fresh = empty_worktree_ && before == Before::Unknown && !undoing_;
    // What the plan expects there is the undo tree's own file (a checkout's old tree, which the
    // working tree matched), and it is not kept: the undo writes it again from that tree byte for
    // byte, so it may go before the new file is made.
    landing.remove_first = before == Before::FileOrNothing && !landing.keep && recording() && undo_tree_ &&
                           !landing.fresh && !worktree_writer_test_hooks().before_rename;
    landing.temporary = temporary_name();
    if (landing.keep) landing.aside = temporary_name();
    if (!chain_.empty()) {
        landing.holder = chain_.size() == 1 ? root_.get() : chain_[chain_.size() - 2].fd.get();
        landing.folder = &chain_.back().name;
        landing.folder_dev = chain_.back().dev;
        landing.folder_ino = chain_.back().ino;
    }
    return landing;
}

// Made where the name is free only (O_EXCL, and a link is never made over anything), so nothing
// that appeared at the name since the write began is opened, followed or replaced; no rename
// follows, so the stat data taken from the descriptor after the write are those of the file as it
// stands. The folder is checked as before a rename: one moved away keeps no file of the write.
bool WorktreeWriter::land_at_free_name(Landing& landing) {
    const char* leaf = landing.leaf.c_str();
    const int err = landing.link     ? create_link(landing.dir, leaf, std::string(landing.bytes), landing.made)
                    : landing.stream ? create_streamed_file(landing.dir, leaf, *landing.stream, landing.mode, landing.made,
                                                            landing.stream_failure)
                                     : create_file(landing.dir, leaf, landing.bytes, landing.mode, landing.made);
    if (err == EEXIST) {
        landing.fresh = false;
        return false;
    }
    landing.err = err;
    if (err != 0) return true;
    landing.created = true;
    landing.at_name = true;
    landing.aside.clear();  // nothing stood there: nothing is kept
    if (landing.holder >= 0 && !stands_at(landing.holder, *landing.folder, landing.folder_dev, landing.folder_ino)) {
        ::unlinkat(landing.dir, leaf, 0);
        landing.moved = true;
        landing.err = ESTALE;
    }
    return true;
}

// The old file goes first and the new one is made at its name (O_EXCL; a link is never made over
// anything), as git's checkout does: no temporary, no exchange, no unlink of a temporary name and
// no look at the name after a rename (none is made, so the stat data taken from the descriptor are
// those of the file at the name), and no rename over a file, which ext4 follows with a flush of
// the new file's data. What goes is the undo tree's own clean file (`remove_first`): a failure from
// here on writes it again from that tree (it is recorded as removed when nothing landed), and a
// kill leaves its name missing at worst, which the mend of a killed checkout (`git reset --hard`)
// writes back as it does the files already new; no change of the user's is in it. Nothing that
// takes the name afterwards is opened or removed: a name taken between the removal and the
// creation goes the usual way (looked at, replaced through a temporary name), and a folder there
// is never what goes (unlinkat without AT_REMOVEDIR): the usual way hands it to make_room. The
// folder is checked to stand where it was before the removal, as before a rename: one moved away
// loses no file and takes none.
bool WorktreeWriter::land_over_removed(Landing& landing) {
    landing.remove_first = false;
    const char* leaf = landing.leaf.c_str();
    if (landing.holder >= 0 && !stands_at(landing.holder, *landing.folder, landing.folder_dev, landing.folder_ino)) {
        landing.moved = true;
        landing.err = ESTALE;
        return true;
    }
    if (::unlinkat(landing.dir, leaf, 0) == 0) landing.removed_old = true;
    else if (errno != ENOENT) return false;  // a folder, or an entry that may not go: the usual way says
    if (const auto& hook = worktree_writer_test_hooks().before_made_at_name) hook(landing.dir, leaf);
    const int err = landing.link     ? create_link(landing.dir, leaf, std::string(landing.bytes), landing.made)
                    : landing.stream ? create_streamed_file(landing.dir, leaf, *landing.stream, landing.mode, landing.made,
                                                            landing.stream_failure)
                                     : create_file(landing.dir, leaf, landing.bytes, landing.mode, landing.made);
    if (err == EEXIST) return false;  // taken since the removal: someone's
    landing.err = err;
    if (err != 0) return true;
    landing.created = true;
    landing.at_name = true;
    landing.aside.clear();
    return true;
}

void WorktreeWriter::land(Landing& landing) {
    if (landing.fresh && land_at_free_name(landing)) return;
    if (landing.remove_first && land_over_removed(landing)) return;
    const char* temporary = landing.temporary.c_str();
    const char* leaf = landing.leaf.c_str();
    landing.err = landing.link     ? create_link(landing.dir, temporary, std::string(landing.bytes), landing.made)
                  : landing.stream ? create_streamed_file(landing.dir, temporary, *landing.stream, landing.mode, landing.made,
                                                          landing.stream_failure)
                                   : create_file(landing.dir, temporary, landing.bytes, landing.mode, landing.made);
    if (landing.err != 0) return;
    landing.created = true;
    landing.err = EINPROGRESS;  // until the rename is done (a landing cut short is only abandoned)
    if (const auto& hook = worktree_writer_test_hooks().before_rename) hook(landing.dir, temporary);
    // A folder moved away takes no file: the temporary, the writer's own, goes with nothing renamed.
    if (landing.holder >= 0 && !stands_at(landing.holder, *landing.folder, landing.folder_dev, landing.folder_ino)) {
        ::unlinkat(landing.dir, temporary, 0);
        landing.moved = true;
        landing.err = ESTALE;
        return;
    }
    if (landing.replace == Landing::Replace::ExpectedFile) {
        landing.err = landing.keep ? replace_expected_file(landing.dir, temporary, leaf, &landing.aside, &landing.kept)
                                   : replace_expected_file(landing.dir, temporary, leaf);
    } else {
        struct stat st {};
        bool occupied = false;
        if (::fstatat(landing.dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A folder goes, and a link's target is kept, only by the writer's own steps.
            if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && landing.needs_link_target)) {
                landing.err = EAGAIN;
                return;
            }
            occupied = true;
        } else if (errno != ENOENT) {
            landing.err = EAGAIN;
            return;
        }
        landing.err = replace_name(landing.dir, temporary, leaf, occupied,
                                   landing.keep ? &landing.aside : nullptr,
                                   &landing.kept);
    }
    if (landing.err == EAGAIN) return;
    if (landing.err != 0) {
        ::unlinkat(landing.dir, temporary, 0);
        return;
    }
    landing.replaced = !holds_what_was_made(landing.dir, leaf, landing.made);
}

Result<struct stat> WorktreeWriter::finish(std::string_view path, Landing& landing) {
    // A name that exists is someone's: another is drawn, and it is never removed.
    for (int attempt = 1; !landing.created && landing.err == EEXIST && attempt < 100; ++attempt) {
        landing.temporary = temporary_name();
        land(landing);
    }
    // An old file removed for a new one that did not land comes back from the undo's tree.
    const auto failed = [&](BackendError error) {
        if (landing.removed_old) record(UndoStep::Kind::Removed, path);
        return std::unexpected(std::move(error));
    };
    if (landing.moved) {
        note_moved(std::string(folder_of(path)), landing.dir);
        return failed(moved_folder_error(moved_folders_.back().path));
    }
    if (!landing.created && !landing.stream_failure.empty())
        return failed(shared_contracts::with_context(fmt::format("Failed to write '{}'", path), landing.stream_failure));
    if (!landing.created) return failed(io_failure("write", path, landing.err));
    std::string link_target;
    if (landing.err == EAGAIN) {
        bool occupied = false;
        const char* temporary = landing.temporary.c_str();
        landing.err = make_room(landing.dir, landing.leaf, path, occupied,
                                landing.needs_link_target ? &link_target : nullptr);
        if (landing.err == 0)
            landing.err = replace_name(landing.dir, temporary, landing.leaf.c_str(), occupied,
                                       landing.keep ? &landing.aside : nullptr,
                                       &landing.kept);
        if (landing.err != 0) ::unlinkat(landing.dir, temporary, 0);
        else landing.replaced = !holds_what_was_made(landing.dir, landing.leaf.c_str(), landing.made);
    }
    if (landing.err != 0) return failed(io_failure("write", path, landing.err));
    record(UndoStep::Kind::Wrote, path, landing.aside.empty() ? std::string() : beside(path, landing.aside),
           std::move(link_target), landing.removed_old ? &landing.made : &landing.kept, landing.removed_old);
    if (landing.replaced)
        return std::unexpected(BackendError::generic(
            fmt::format("Failed to write '{}': it was replaced by another file while it was written", path)));
    return landing.made;
}

void WorktreeWriter::abandon(std::string_view path, Landing& landing) {
    if (landing.created && landing.err == 0) {
        (void)finish(path, landing);
        return;
    }
    if (landing.created && (landing.err == EAGAIN || landing.err == EINPROGRESS))
        ::unlinkat(landing.dir, landing.temporary.c_str(), 0);
    else if (landing.moved) note_moved(std::string(folder_of(path)), landing.dir);
    if (landing.removed_old) record(UndoStep::Kind::Removed, path);
}

Result<struct stat> WorktreeWriter::write_bytes(std::string_view path, std::string_view bytes, std::uint32_t mode,
                                                Before before) {
    return write_file(path, bytes, nullptr, mode, before);
}

Result<struct stat> WorktreeWriter::write_output(std::string_view path, const FilterOutput& output, std::uint32_t mode,
                                                 Before before) {
    if (!output.spilled()) return write_bytes(path, output.held(), mode, before);
    FilterOutputStream stream(output);
    return write_file(path, {}, &stream, mode, before);
}

Result<struct stat> WorktreeWriter::write_file(std::string_view path, std::string_view bytes, ContentStream* stream,
                                               std::uint32_t mode, Before before) {
    if (!git_accepts_path(path, mode)) return std::unexpected(path_git_refuses(path));
    auto parent = parent_of(path, undoing_ ? Reach::CreateMissingOnly : Reach::Create);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::unexpected(io_failure("write", path, ENOTDIR));
    Landing landed = landing((*parent)->dir, std::move((*parent)->leaf), path, bytes, mode, before);
    landed.stream = stream;
    const bool keeps_name = landed.keep;
    if (!keeps_name && !free_temporary_.empty()) landed.temporary = std::exchange(free_temporary_, {});
    land(landed);
    auto written = finish(path, landed);
    if (written && !keeps_name && !landed.at_name) free_temporary_ = std::move(landed.temporary);
    return written;
}

Result<struct stat> WorktreeWriter::write_object(std::string_view path, const git_oid& id, std::uint32_t mode,
                                                 Before before) {
    auto written = write_object_unless_delayed(path, id, mode, before, nullptr);
    if (!written) return std::unexpected(std::move(written.error()));
    return **written;
}

Result<std::optional<struct stat>> WorktreeWriter::write_object_unless_delayed(std::string_view path, const git_oid& id,
                                                                               std::uint32_t mode, Before before,
                                                                               bool* delayed) {
    if (mode == GIT_FILEMODE_COMMIT) return put_submodule(path);
    if (mode != GIT_FILEMODE_LINK) {
        if (const auto conversion = streamed(path, id)) {
            // A delta, or an object stored where the stream does not reach, is read whole below.
            if (auto stream = objects::BlobStream::open(repository_, id)) {
                ConvertedBlobStream converted(std::move(*stream), id, *conversion);
                return write_file(path, {}, &converted, mode, before);
            }
        }
    }
    git_blob* raw = nullptr;
    if (const int rc = git_blob_lookup(&raw, repository_, &id); rc < 0)
        return std::unexpected(shared_contracts::git_error_with_context(rc, fmt::format("Failed to write '{}'", path)));
    const repository::BlobHandle blob(raw);
    const std::string_view stored(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                  static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    if (mode == GIT_FILEMODE_LINK) return write_bytes(path, stored, mode, before);
    auto content = content_.content(path, blob.get(), delayed);
    if (!content) return std::unexpected(std::move(content.error()));
    if (delayed != nullptr && *delayed) return std::nullopt;
    if (*content) return write_output(path, **content, mode, before);
    return write_bytes(path, stored, mode, before);
}

std::optional<StreamedConversion> WorktreeWriter::streamed(std::string_view path, const git_oid& id) {
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repository_) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    const repository::GitHandle<git_odb, git_odb_free> owned(odb);
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb, &id) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    if (size < kStreamedBlobBytes) return std::nullopt;
    // Attributes that convert nothing (`-text`, a rule for other files) convert nothing on the way.
    if (!content_.may_set_attributes(path)) return StreamedConversion{};
    return content_.streamed_conversion(path);
}

Result<struct stat> WorktreeWriter::write_composed(std::string_view path, std::string_view bytes, std::uint32_t mode) {
    auto content = content_.after_line_endings(path, bytes);
    if (!content) return std::unexpected(std::move(content.error()));
    if (*content) return write_output(path, **content, mode);
    return write_bytes(path, bytes, mode);
}

Result<void> WorktreeWriter::make_folders(std::string_view path) {
    auto parent = parent_of(path, Reach::Create);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::unexpected(io_failure("write", path, ENOTDIR));
    return {};
}

Result<void> WorktreeWriter::remove_file(std::string_view path) {
    auto entry = entry_at(path);
    if (!entry || !*entry) return entry ? Result<void>{} : std::unexpected(std::move(entry.error()));
    const auto& [dir, leaf, st] = **entry;
    if (S_ISDIR(st.st_mode)) {
        // A submodule's folder, or one a removed gitlink left: only when empty.
        if (::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0) record(UndoStep::Kind::FolderRemoved, path);
        else if (errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
            return std::unexpected(io_failure("remove", path, errno));
    } else if (const int err = take_away(dir, leaf, path); err != 0) {
        return std::unexpected(io_failure("remove", path, err));
    }
    // The folders it leaves empty, deepest first; the first one that is not empty ends it.
    while (!chain_.empty()) {
        const int holder = chain_.size() == 1 ? root_.get() : chain_[chain_.size() - 2].fd.get();
        if (::unlinkat(holder, chain_.back().name.c_str(), AT_REMOVEDIR) != 0) {
            leave_folders(0);
            break;
        }
        record(UndoStep::Kind::FolderRemoved, chain_path());
        chain_.pop_back();
        reopen_parent();
    }
    return {};
}

Result<void> WorktreeWriter::remove_all(std::string_view path) {
    auto entry = entry_at(path);
    if (!entry || !*entry) return entry ? Result<void>{} : std::unexpected(std::move(entry.error()));
    const auto& [dir, leaf, st] = **entry;
    if (!S_ISDIR(st.st_mode)) {
        if (const int err = take_away(dir, leaf, path); err != 0) return std::unexpected(io_failure("remove", path, err));
    } else {
        // A folder's contents are not kept aside: a put-back names it.
        if (!is_nested_repository(dir, leaf.c_str())) record(UndoStep::Kind::Lost, path);
        if (const int err = remove_entry_at(dir, leaf.c_str()); err != 0) return std::unexpected(io_failure("remove", path, err));
    }
    return {};
}

}  // namespace git_logic::worktree
