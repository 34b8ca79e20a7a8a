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

void WorktreeWriter::record(UndoStep::Kind kind, std::string_view path, std::string aside, std::string target,
                            const struct stat* kept, bool over_removed) {
    if (!recording()) return;
    // Only the kept entry's identity is recorded of `kept`.
    if (aside.empty() && target.empty() && !over_removed &&
        (kept == nullptr || (kept->st_dev == 0 && kept->st_ino == 0)))
        return undo_steps_.push(kind, path);
    undo_steps_.push(UndoStep{kind, std::string(path), std::move(aside), std::move(target),
                              kept != nullptr ? kept->st_dev : 0, kept != nullptr ? kept->st_ino : 0, over_removed});
}

void WorktreeWriter::record_undo(const git_tree* before) {
    recording_ = true;
    if (before == nullptr) return;
    git_tree* copy = nullptr;
    if (git_tree_dup(&copy, const_cast<git_tree*>(before)) < 0) {
        git_error_clear();
        return;
    }
    undo_tree_ = std::shared_ptr<git_tree>(copy, git_tree_free);
}

bool WorktreeWriter::remove_only(std::string_view path) {
    auto parent = parent_of(path, Reach::Existing);
    if (!parent) return false;
    if (!*parent) return true;  // its folder is gone: so is the path
    const int dir = (*parent)->dir;
    const char* leaf = (*parent)->leaf.c_str();
    if (::unlinkat(dir, leaf, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    return ::unlinkat(dir, leaf, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool WorktreeWriter::bring_back(const UndoStep& step) {
    auto kept = parent_of(step.aside, Reach::Existing);
    if (!kept || !*kept) return false;
    // Held open while the path's own folder is reached (the chain moves on to it).
    UniqueFd from(::fcntl((*kept)->dir, F_DUPFD_CLOEXEC, 0));
    const std::string from_name = (*kept)->leaf;
    if (!from) return false;
    // What stands at the kept name now is put back only when it is what was kept there: a file
    // or hard link swapped in since is someone else's, and it stays aside.
    const auto left_aside = [&] {
        repository::write_ops_logger().error("Not putting '{}' back: '{}' no longer holds the file kept there", step.path,
                                             step.aside);
        return false;
    };
    if (!is_entry(from.get(), from_name.c_str(), step.dev, step.ino)) return left_aside();
    auto parent = parent_of(step.path, Reach::CreateMissingOnly);
    if (!parent || !*parent) return false;
    const int dir = (*parent)->dir;
    const char* leaf = (*parent)->leaf.c_str();
    const bool over = step.kind == UndoStep::Kind::Wrote;
    if (over) {
        // The written file goes; the kept one takes its name in the same step.
        const auto& injected = worktree_writer_test_hooks().put_back_exchange_error;
        const int failed = injected ? injected(dir, leaf) : 0;
        if (failed != 0) errno = failed;
        else if (::renameat2(from.get(), from_name.c_str(), dir, leaf, RENAME_EXCHANGE) == 0) {
            if (!is_entry(dir, leaf, step.dev, step.ino)) {
                // Swapped between the look and the exchange: the two go back as they were.
                ::renameat2(from.get(), from_name.c_str(), dir, leaf, RENAME_EXCHANGE);
                return left_aside();
            }
            ::unlinkat(from.get(), from_name.c_str(), 0);
            return true;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) return false;
    }
    if (::renameat2(from.get(), from_name.c_str(), dir, leaf, over ? 0 : RENAME_NOREPLACE) != 0) return false;
    if (is_entry(dir, leaf, step.dev, step.ino)) return true;
    ::renameat2(dir, leaf, from.get(), from_name.c_str(), RENAME_NOREPLACE);
    return left_aside();
}

bool WorktreeWriter::undo_step(const UndoStep& step) {
    using Kind = UndoStep::Kind;
    switch (step.kind) {
        case Kind::Lost: return false;
        case Kind::FolderMade: {
            auto parent = parent_of(step.path, Reach::Existing);
            if (!parent || !*parent) return true;
            // Only when empty again: what stands in it now is someone's.
            return ::unlinkat((*parent)->dir, (*parent)->leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ||
                   errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR;
        }
        case Kind::FolderRemoved: {
            auto parent = parent_of(step.path, Reach::CreateMissingOnly);
            if (!parent || !*parent) return false;
            return ::mkdirat((*parent)->dir, (*parent)->leaf.c_str(), 0777) == 0 || errno == EEXIST;
        }
        case Kind::LinkGaveWay: {
            auto parent = parent_of(step.path, Reach::Existing);
            if (!parent || !*parent) return false;
            const int dir = (*parent)->dir;
            const char* leaf = (*parent)->leaf.c_str();
            // Only an empty folder gives way (or none): what stands in it now stays.
            if (::unlinkat(dir, leaf, AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
            return ::symlinkat(step.target.c_str(), dir, leaf) == 0;
        }
        case Kind::Wrote:
        case Kind::Removed: break;
    }
    if (step.over_removed) {
        // The file written goes first, while it is the one written (anything else there is left
        // to the write below): its old file is written again in the room that frees.
        auto parent = parent_of(step.path, Reach::Existing);
        if (parent && *parent && is_entry((*parent)->dir, (*parent)->leaf.c_str(), step.dev, step.ino))
            ::unlinkat((*parent)->dir, (*parent)->leaf.c_str(), 0);
    }
    if (!step.aside.empty() && bring_back(step)) return true;
    bool tried = false;
    bool back = false;
    if (undo_tree_) {
        const auto entry = repository::tree_entry_at(undo_tree_.get(), std::string(step.path).c_str());
        if (entry && !entry->is_folder()) {
            tried = true;
            back = write_object(step.path, entry->id, entry->mode).has_value();
        } else if (!step.target.empty()) {
            tried = true;
            back = write_bytes(step.path, step.target, GIT_FILEMODE_LINK).has_value();
        }
    }
    if (!step.aside.empty()) {
        settle_kept(step, back);
        return back;  // without its tree, what was kept did not come back
    }
    if (tried) return back;
    // Nothing stood there.
    return step.kind == Kind::Removed || remove_only(step.path);
}

void WorktreeWriter::settle_kept(const UndoStep& step, bool content_back) {
    auto kept = parent_of(step.aside, Reach::Existing);
    if (!kept || !*kept) return;  // gone with its folder
    const int dir = (*kept)->dir;
    const char* name = (*kept)->leaf.c_str();
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // nothing stands there
    if (step.ino == 0 || st.st_dev != step.dev || st.st_ino != step.ino) {
        left_aside_.push_back(LeftAside{step.path, step.aside, false});
        return;
    }
    // The content is back (written again from the tree): the copy kept goes.
    if (content_back && ::unlinkat(dir, name, 0) == 0) return;
    repository::write_ops_logger().error("'{}' stays in the working tree with what stood at '{}'", step.aside, step.path);
    left_aside_.push_back(LeftAside{step.path, step.aside, true});
}

namespace {

// The first few of `items`, and how many more there are.
std::string first_of(std::span<const std::string> items) {
    std::string names;
    const std::size_t shown = std::min<std::size_t>(items.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) names += fmt::format("{}{}", i == 0 ? "" : ", ", items[i]);
    if (items.size() > shown) names += fmt::format(" and {} more", items.size() - shown);
    return names;
}

// The first few of `paths`, quoted, and how many more there are.
std::string first_paths(std::span<const std::string> paths) {
    std::vector<std::string> quoted;
    for (std::size_t i = 0; i < std::min<std::size_t>(paths.size(), 5); ++i) quoted.push_back(fmt::format("'{}'", paths[i]));
    return first_of(quoted) + (paths.size() > 5 ? fmt::format(" and {} more", paths.size() - 5) : std::string());
}

}  // namespace

std::string WorktreeWriter::left_aside_note() const {
    std::vector<std::string> holding;   // the kept entries still at their kept names
    std::vector<std::string> replaced;  // kept names that now hold another entry
    for (const LeftAside& left : left_aside_) {
        if (left.holds_kept) holding.push_back(fmt::format("'{}' (what stood at '{}')", left.aside, left.path));
        else replaced.push_back(left.aside);
    }
    std::string note;
    if (!holding.empty())
        note += fmt::format(" Kept aside in the working tree: {}; move it back or delete it.", first_of(holding));
    if (!replaced.empty())
        note += fmt::format(
            " {} no longer {} what was kept aside there (another file was put in its place), so it was not put back; it "
            "is left as found: check it and delete it.",
            first_paths(replaced), replaced.size() == 1 ? "holds" : "hold");
    return note;
}

std::vector<std::string> WorktreeWriter::undo() {
    const UndoLog steps = std::exchange(undo_steps_, UndoLog{});
    left_aside_.clear();
    recording_ = false;
    undoing_ = true;
    std::optional<CheckoutContent> forward;
    if (undo_tree_) forward.emplace(std::exchange(content_, CheckoutContent::of_tree(repository_, undo_tree_.get())));
    std::vector<std::string> missed;
    const auto miss = [&missed](const UndoStep& step) {
        repository::write_ops_logger().error("Could not put '{}' back", step.path);
        if (std::find(missed.begin(), missed.end(), step.path) == missed.end()) missed.push_back(step.path);
    };
    // A file written again from the tree needs room, which a full disk may give only once the
    // files written after it are gone: such a step is tried again after every other one (nothing
    // kept aside is in it, so a second try can only write the tree's file).
    std::vector<std::size_t> again;
    for (std::size_t i = steps.size(); i-- > 0;) {
        const UndoStep step = steps.at(i);
        // A path beyond a symbolic link now is not reached (the user's link stays as it is, and
        // nothing is put where it points): it is one not put back, as any other.
        if (undo_step(step)) continue;
        const bool from_tree = (step.kind == UndoStep::Kind::Wrote || step.kind == UndoStep::Kind::Removed) &&
                               step.aside.empty() && undo_tree_ != nullptr;
        if (from_tree) again.push_back(i);
        else miss(step);
    }
    for (const std::size_t i : again) {
        const UndoStep step = steps.at(i);
        if (!undo_step(step)) miss(step);
    }
    leave_folders(0);
    moved_folders_.clear();
    moved_parent_ = UniqueFd();
    if (forward) content_ = std::move(*forward);
    undoing_ = false;
    return missed;
}

void WorktreeWriter::drop_undo() {
    recording_ = false;
    const UndoLog steps = std::exchange(undo_steps_, UndoLog{});
    // What was kept aside, folder by folder (the steps come path by path): each folder's names
    // are removed on one thread, many folders' on several at once, a bounded number of folders
    // (and their descriptors) at a time.
    struct Kept {
        UniqueFd folder;  // none: the root
        std::vector<std::string> names;
        WriterThreadPool::Job job;
    };
    // Only a step held whole keeps anything aside.
    const auto kept_at = [&steps](std::size_t i) -> const UndoStep* {
        const UndoStep* step = steps.whole(i);
        return step != nullptr && !step->aside.empty() ? step : nullptr;
    };
    std::size_t kept_count = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) kept_count += kept_at(i) != nullptr ? 1 : 0;
    std::optional<WriterThreadPool> line;
    if (kept_count >= kFilesForThreads) line.emplace(kRemovalThreads);
    std::deque<std::unique_ptr<Kept>> given;
    const auto give = [&](std::unique_ptr<Kept> group) {
        Kept& kept = *group;
        kept.job.run = [&kept, root = root_.get()] {
            const int dir = kept.folder ? kept.folder.get() : root;
            for (const std::string& name : kept.names) ::unlinkat(dir, name.c_str(), 0);
        };
        if (!line) {
            kept.job.run();
            return;
        }
        given.push_back(std::move(group));
        line->give(kept.job);
        for (; given.size() > kRemovalGroupsInFlight; given.pop_front()) line->wait(given.front()->job);
    };
    std::unique_ptr<Kept> open;
    std::string_view open_folder;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const UndoStep* kept = kept_at(i);
        if (kept == nullptr) continue;
        const UndoStep& step = *kept;
        auto parent = parent_of(step.aside, Reach::Existing);
        if (!parent || !*parent) continue;
        const std::string_view folder = folder_of(step.aside);
        if (!open || folder != open_folder) {
            if (open) give(std::move(open));
            open = std::make_unique<Kept>();
            open_folder = folder;
            if (!folder.empty()) open->folder = UniqueFd(::fcntl((*parent)->dir, F_DUPFD_CLOEXEC, 0));
        }
        if (!folder.empty() && !open->folder) ::unlinkat((*parent)->dir, (*parent)->leaf.c_str(), 0);
        else open->names.push_back(std::move((*parent)->leaf));
    }
    leave_folders(0);
    if (open) give(std::move(open));
    for (; !given.empty(); given.pop_front()) line->wait(given.front()->job);
}

BackendError WorktreeWriter::undo_after(const BackendError& cause, std::string_view mend) {
    const bool any_written = has_undo();
    const std::vector<std::string> missed = undo();
    return told_after_put_back(cause, any_written, missed, mend, left_aside_note());
}

BackendError told_after_put_back(const BackendError& cause, bool any_written, std::span<const std::string> missed,
                                 std::string_view mend, std::string_view left_aside) {
    if (!any_written && missed.empty()) return cause;
    // The cause's own sentence, then what became of the files; a refusal stays a refusal.
    std::string text = cause.display();
    if (!text.ends_with('.')) text += '.';
    text += missed.empty() ? std::string(" The files written were put back")
                           : fmt::format(" The files written were put back, except {}: {}", first_paths(missed), mend);
    if (!left_aside.empty()) {
        if (!text.ends_with('.')) text += '.';
        text += left_aside;
    }
    return cause.is_refusal() ? BackendError::refusal(std::move(text)) : BackendError::generic(std::move(text));
}

}  // namespace git_logic::worktree
