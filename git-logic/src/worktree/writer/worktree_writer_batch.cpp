// Many files written at once. The writer's thread reaches each file's folder, reads its content
// and draws its temporary name; the files of a folder then go, as one group, to a few threads
// that land them (creation, write, exchange, the check of the name) while the next folder is
// prepared; the writer's thread finishes the groups in order (records, the caller's `landed`).
// What the kernel does in one folder does not wait on another folder, so the folders' groups
// land side by side; files of one folder would only wait on each other, so the groups of one
// large folder land one after another.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "git_logic/status/working_tree_status.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/worktree/writer/tree_entry_names.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"
#include "writer_thread_pool.hpp"

namespace git_logic::worktree {

using shared_contracts::BackendError;
using shared_contracts::Result;

unsigned landing_threads() { return std::min(4U, status::available_parallelism()); }

namespace {

// A group holds at most this many files; this many groups, files or bytes of content are in
// flight at most (what the write holds in memory and in open descriptors: a file in flight
// holds its blob and its landing, some 700 bytes).
constexpr std::size_t kGroupFiles = 512;
// The first groups of a write are smaller (this many files, then four times as many, up to
// kGroupFiles): the landing begins while the writer's thread prepares the files after them, where
// a full first group would leave the threads idle until 512 files were read.
constexpr std::size_t kFirstGroupFiles = 32;
constexpr std::size_t kGroupsInFlight = 64;
constexpr std::size_t kFilesInFlight = 16 * kGroupFiles;
constexpr std::size_t kBytesInFlight = std::size_t{64} << 20;

// The descriptors the groups in flight may hold (their folders and the folders left before them):
// a quarter of what the process may open, and never more than 256, so that a deep tree leaves
// room for everything else.
std::size_t descriptors_for_groups() {
    struct rlimit limit {};
    const rlim_t open_files = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    return static_cast<std::size_t>(std::clamp<rlim_t>(open_files / 4, 8, 256));
}

bool is_file_mode(std::uint32_t mode) { return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE; }

}  // namespace

// The threaded landing of one write_objects call. The writer's thread reaches each file's folder,
// reads its content and gathers the files of one folder into a group; a group goes to the pool
// whole, and the groups are finished in order on the writer's thread. However it ends, nothing is
// in flight afterwards: what landed is recorded, and the folders left are looked at.
class WorktreeWriter::BatchLanding {
public:
    BatchLanding(WorktreeWriter& writer, std::size_t count, const WriteAt& write_at, const Landed& landed,
                 unsigned threads)
        : writer_(writer), count_(count), write_at_(write_at), landed_(landed),
          descriptor_budget_(descriptors_for_groups()) {
        writer_.defer_leave_checks_ = true;
        pool_.emplace(threads);
    }
    BatchLanding(const BatchLanding&) = delete;
    BatchLanding& operator=(const BatchLanding&) = delete;

    ~BatchLanding() {
        lane_.reset();
        pool_.reset();
        for (auto& group : in_flight_) {
            for (File& file : group->files) writer_.abandon(file.write.path, file.landing);
            writer_.check_folders(group->left);
        }
        in_flight_.clear();
        writer_.defer_leave_checks_ = false;
        writer_.check_folders(writer_.left_folders_);
    }

    Result<void> run() {
        // The write after the one at hand is asked for first: its object is read ahead.
        std::size_t i = 0;
        std::optional<ObjectWrite> next = next_write(i);
        while (next && !failure_) {
            const std::size_t index = i;
            const ObjectWrite write = *next;
            next = next_write(++i);
            if (next) writer_.prefetch_(next->id);
            // Links, submodules and large blobs (read as they are written) in turn, after the
            // files before them.
            if (!is_file_mode(write.mode) || writer_.streams(write.path, write.id)) {
                if (auto before = finish_all(); !before) return before;
                auto written = writer_.write_object(write.path, write.id, write.mode, write.before);
                if (!written) return std::unexpected(std::move(written.error()));
                if (auto told = landed_(index, *written); !told) return told;
                continue;
            }
            if (auto added = add_file(index, write); !added) return fail(std::move(added.error()));
        }
        if (auto rest = finish_all(); !rest) return rest;
        return writer_.land_delayed(delayed_, landed_);
    }

private:
    struct File {
        std::size_t index = 0;
        ObjectWrite write;
        repository::BlobHandle blob;
        std::optional<FilterOutput> content;  // the blob's bytes as a checkout writes them, where they differ
        std::unique_ptr<FilterOutputStream> stream;  // of `content`, where it is kept in a temporary file
        Landing landing;
    };
    // The files of one folder, with the folders left before them (they may hold files of this
    // group or of those before it: they are looked at once it landed).
    struct Group {
        UniqueFd folder;  // held open until its files landed (none: the root)
        // Where the folder must stand while its files land: `name` of `holder`.
        UniqueFd holder;
        std::string name;
        std::vector<File> files;
        std::vector<LeftFolder> left;
        std::size_t bytes = 0;
        WriterThreadPool::Job job;
    };

    static std::size_t descriptors_of(const Group& group) {
        return (group.folder ? 1 : 0) + (group.holder ? 1 : 0) + 2 * group.left.size();
    }

    // The first write from index `i` on (`i` moves to it), or nothing after the last.
    std::optional<ObjectWrite> next_write(std::size_t& i) {
        for (; i < count_; ++i)
            if (auto write = write_at_(i)) return write;
        return std::nullopt;
    }

    // The file of write `i` joins the open group, or a new one when it is of another folder.
    Result<void> add_file(std::size_t i, const ObjectWrite& write) {
        auto parent = writer_.parent_of(write.path, Reach::Create);
        if (!parent) return std::unexpected(std::move(parent.error()));
        if (!*parent)
            return std::unexpected(shared_contracts::with_context(
                fmt::format("Failed to write '{}'", write.path), std::error_code(ENOTDIR, std::generic_category()).message()));
        File file;
        file.index = i;
        file.write = write;
        git_blob* raw = nullptr;
        if (const int rc = git_blob_lookup(&raw, writer_.repository_, &write.id); rc < 0)
            return std::unexpected(shared_contracts::git_error_with_context(rc, fmt::format("Failed to write '{}'", write.path)));
        file.blob = repository::BlobHandle(raw);
        bool delayed = false;
        auto content = writer_.content_.content(write.path, file.blob.get(), &delayed);
        if (!content) return std::unexpected(std::move(content.error()));
        if (delayed) {
            delayed_.push_back(DelayedWrite{i, write});  // it lands when it arrives, after the others
            return {};
        }
        file.content = std::move(*content);
        const std::string_view folder = folder_of(write.path);
        if (!open_group_ || folder != open_folder_ || open_group_->files.size() >= group_files_) {
            if (auto opened = open_new_group(folder, (*parent)->dir, write.path); !opened) return opened;
        }
        const int dir = open_group_->folder ? open_group_->folder.get() : (*parent)->dir;
        file.landing = writer_.landing(dir, std::move((*parent)->leaf), write.path, {}, write.mode, write.before);
        if (open_group_->holder) {
            file.landing.holder = open_group_->holder.get();
            file.landing.folder = &open_group_->name;
        }
        open_group_->bytes +=
            file.content ? static_cast<std::size_t>(file.content->size()) : static_cast<std::size_t>(git_blob_rawsize(file.blob.get()));
        open_group_->files.push_back(std::move(file));
        return {};
    }

    // The chain moves on to the next folder: the group holds its own descriptors of the folder
    // and of the folder it stands in.
    Result<void> open_new_group(std::string_view folder, int parent_dir, std::string_view path) {
        const bool same_folder = open_group_ && folder == open_folder_;
        send_open_group();
        if (!same_folder) lane_ = pool_->lane();
        open_group_ = std::make_unique<Group>();
        open_folder_ = folder;
        if (folder.empty()) return {};
        const auto& chain = writer_.chain_;
        open_group_->folder = UniqueFd(::fcntl(parent_dir, F_DUPFD_CLOEXEC, 0));
        open_group_->holder =
            UniqueFd(::fcntl(chain.size() == 1 ? writer_.root_.get() : chain[chain.size() - 2].fd.get(), F_DUPFD_CLOEXEC, 0));
        open_group_->name = chain.back().name;
        if (!open_group_->folder || !open_group_->holder)
            return std::unexpected(shared_contracts::with_context(
                fmt::format("Failed to write '{}'", path), std::error_code(errno, std::generic_category()).message()));
        return {};
    }

    // The open group goes to the pool; the oldest groups are finished while too much is in flight.
    void send_open_group() {
        if (!open_group_) return;
        Group& group = *open_group_;
        group.left = std::move(writer_.left_folders_);
        writer_.left_folders_.clear();
        for (File& file : group.files) {
            if (file.content && file.content->spilled()) {
                file.stream = std::make_unique<FilterOutputStream>(*file.content);
                file.landing.stream = file.stream.get();
                continue;
            }
            file.landing.bytes = file.content ? file.content->held()
                                              : std::string_view(static_cast<const char*>(git_blob_rawcontent(file.blob.get())),
                                                                 static_cast<std::size_t>(git_blob_rawsize(file.blob.get())));
        }
        group.job.run = [&group] { land_group(group); };
        group_files_ = std::min(kGroupFiles, 4 * group_files_);
        bytes_in_flight_ += group.bytes;
        files_in_flight_ += group.files.size();
        descriptors_in_flight_ += descriptors_of(group);
        in_flight_.push_back(std::move(open_group_));
        pool_->give(in_flight_.back()->job, *lane_);
        while (!in_flight_.empty() && (in_flight_.size() > kGroupsInFlight || files_in_flight_ > kFilesInFlight ||
                                       bytes_in_flight_ > kBytesInFlight ||
                                       descriptors_in_flight_ > descriptor_budget_))
            finish_first();
    }

    // On a pool thread. A temporary name the file before left free is taken again: the kernel
    // knows it is free (its entry was just removed), where a new name is looked for in the folder
    // on disk. Taken meanwhile, the file's own name is used.
    // The files after one that failed are not landed: they would only be abandoned (and each old
    // file removed first would take room a put-back on a full disk needs).
    static void land_group(Group& group) {
        const std::string* free_name = nullptr;
        for (File& file : group.files) {
            Landing& landing = file.landing;
            if (&file != &group.files.front()) {
                const Landing& before = (&file - 1)->landing;
                if (before.err != 0 && before.err != EAGAIN && before.err != EEXIST) break;
            }
            if (free_name != nullptr && !landing.keep) {
                std::string own = std::exchange(landing.temporary, *free_name);
                land(landing);
                if (!landing.created && landing.err == EEXIST) {
                    landing.temporary = std::move(own);
                    land(landing);
                }
            } else {
                land(landing);
            }
            const bool name_free = landing.created && landing.err != EAGAIN && !landing.keep && !landing.at_name;
            free_name = name_free ? &landing.temporary : nullptr;
        }
    }

    // Finishes the first group in flight once it landed: its files in order; after a failure,
    // what landed is still recorded for the undo.
    void finish_first() {
        Group& group = *in_flight_.front();
        try {
            pool_->wait(group.job);
        } catch (const std::exception& thrown) {
            // Cut short on its thread: what landed is recorded, the rest abandoned.
            if (!failure_)
                failure_ = BackendError::generic(
                    fmt::format("Failed to write '{}': {}", group.files.front().write.path, thrown.what()));
        } catch (...) {
            if (!failure_)
                failure_ = BackendError::generic(fmt::format("Failed to write '{}'", group.files.front().write.path));
        }
        for (File& file : group.files) {
            const std::string_view path = file.write.path;
            // The next file's entry checks its object in `landed_` too.
            if (&file != &group.files.back()) writer_.prefetch_((&file + 1)->write.id);
            if (failure_) {
                writer_.abandon(path, file.landing);
                continue;
            }
            auto written = writer_.finish(path, file.landing);
            if (!written) failure_ = std::move(written.error());
            else if (auto told = landed_(file.index, *written); !told) failure_ = std::move(told.error());
        }
        bytes_in_flight_ -= group.bytes;
        files_in_flight_ -= group.files.size();
        descriptors_in_flight_ -= descriptors_of(group);
        writer_.check_folders(group.left);
        in_flight_.pop_front();
    }

    Result<void> finish_all() {
        if (failure_) open_group_.reset();  // nothing of it was created
        else send_open_group();
        while (!in_flight_.empty()) finish_first();
        if (failure_) return std::unexpected(std::move(*failure_));
        return {};
    }

    // A failure before a file joined a group: the files before it land first.
    Result<void> fail(BackendError error) {
        if (auto before = finish_all(); !before) return before;
        return std::unexpected(std::move(error));
    }

    WorktreeWriter& writer_;
    const std::size_t count_;
    const WriteAt& write_at_;
    const Landed& landed_;
    const std::size_t descriptor_budget_;
    std::deque<std::unique_ptr<Group>> in_flight_;
    std::size_t bytes_in_flight_ = 0;
    std::size_t files_in_flight_ = 0;
    std::size_t descriptors_in_flight_ = 0;
    std::unique_ptr<Group> open_group_;
    std::size_t group_files_ = kFirstGroupFiles;  // the most files the open group takes
    std::string_view open_folder_;
    std::optional<BackendError> failure_;
    std::optional<WriterThreadPool> pool_;
    std::optional<WriterThreadPool::Lane> lane_;  // the open folder's
    std::vector<DelayedWrite> delayed_;  // the writes a filter process delayed
};

Result<void> WorktreeWriter::write_objects(std::span<const ObjectWrite> writes, const Landed& landed) {
    return write_objects(
        writes.size(), [writes](std::size_t i) -> std::optional<ObjectWrite> { return writes[i]; }, landed);
}

Result<void> WorktreeWriter::write_objects(std::size_t count, const WriteAt& write_at, const Landed& landed) {
    // Nothing lands when any path is one git refuses.
    std::size_t writes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<ObjectWrite> write = write_at(i);
        if (!write) continue;
        if (!git_accepts_path(write->path, write->mode)) return std::unexpected(path_git_refuses(write->path));
        ++writes;
    }
    const auto& hooks = worktree_writer_test_hooks();
    const unsigned threads = landing_threads();
    if (writes < kFilesForThreads || threads < 2 || undoing_ ||
        ((hooks.before_rename || hooks.temporary_suffix) && !hooks.threaded)) {
        std::vector<DelayedWrite> delayed;
        std::optional<ObjectWrite> next;
        std::size_t next_index = 0;
        const auto advance = [&] {
            for (next.reset(); next_index < count && !(next = write_at(next_index)); ++next_index) {
            }
        };
        advance();
        while (next) {
            const std::size_t i = next_index++;
            const ObjectWrite write = *next;
            advance();
            if (next) prefetch_(next->id);
            bool later = false;
            auto written = write_object_unless_delayed(write.path, write.id, write.mode, write.before,
                                                       undoing_ ? nullptr : &later);
            if (!written) return std::unexpected(std::move(written.error()));
            if (later) {
                delayed.push_back(DelayedWrite{i, write});
                continue;
            }
            if (auto told = landed(i, **written); !told) return told;
        }
        return land_delayed(delayed, landed);
    }
    return BatchLanding(*this, count, write_at, landed, threads).run();
}

// A tree wide enough to gain from threads has its names looked up ahead, on threads of their own
// (`TopNameLookAhead`); what comes here without them (a small tree, or threads that could not be
// started) is looked up in turn on this thread.
void WorktreeWriter::look_up_new_names(std::size_t count, const std::function<std::string_view(std::size_t)>& path_at) {
    if (look_ahead_) {
        // The look-ahead holds a superset of these names: every top-level entry of the new tree.
        look_ahead_->finish();
        look_ahead_.reset();
        return;
    }
    if (!empty_worktree_ || !root_) return;
    for (std::size_t i = 0; i < count; ++i) look_up_top_name(root_.get(), path_at(i));
}

Result<void> WorktreeWriter::land_delayed(const std::vector<DelayedWrite>& delayed, const Landed& landed) {
    if (delayed.empty()) return {};
    std::unordered_map<std::string_view, const DelayedWrite*> by_path;
    for (const DelayedWrite& one : delayed) by_path.emplace(one.write.path, &one);
    return content_.finish_delayed([&](std::string_view path, const FilterOutput& bytes) -> Result<void> {
        const auto it = by_path.find(path);
        if (it == by_path.end()) return {};
        const ObjectWrite& write = it->second->write;
        auto written = write_output(write.path, bytes, write.mode, write.before);
        if (!written) return std::unexpected(std::move(written.error()));
        return landed(it->second->index, *written);
    });
}

}  // namespace git_logic::worktree
