// Many files written at once. The writer's thread reaches each file's folder, reads its content
// and draws its temporary name; the files of a folder then go, as one group, to a few threads
// that land them (creation, write, exchange, the check of the name) while the next folder is
// prepared; the writer's thread finishes the groups in order (records, the caller's `landed`).
// What the kernel does in one folder does not wait on another folder, so the folders' groups
// land side by side; files of one folder would only wait on each other.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "git_logic/gix_status/working_tree_status.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/worktree/worktree_writer.hpp"
#include "git_logic/worktree/tree_entry_names.hpp"
#include "writer_thread_pool.hpp"

namespace git_logic::worktree {

using shared_contracts::BackendError;
using shared_contracts::Result;

unsigned landing_threads() { return std::min(4U, gix_status::available_parallelism()); }

namespace {

// A group holds at most this many files; this many groups or bytes of content are in flight at
// most (what the write holds in memory and in open descriptors).
constexpr std::size_t kGroupFiles = 512;
constexpr std::size_t kGroupsInFlight = 64;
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

Result<void> WorktreeWriter::write_objects(std::span<const ObjectWrite> writes, const Landed& landed) {
    for (const ObjectWrite& write : writes)
        if (!git_accepts_path(write.path, write.mode)) return std::unexpected(path_git_refuses(write.path));
    const auto& hooks = worktree_writer_test_hooks();
    const unsigned threads = landing_threads();
    if (writes.size() < kFilesForThreads || threads < 2 || undoing_ ||
        ((hooks.before_rename || hooks.temporary_suffix) && !hooks.threaded)) {
        for (std::size_t i = 0; i < writes.size(); ++i) {
            auto written = write_object(writes[i].path, writes[i].id, writes[i].mode, writes[i].before);
            if (!written) return std::unexpected(std::move(written.error()));
            if (auto told = landed(i, *written); !told) return told;
        }
        return {};
    }

    struct File {
        std::size_t index = 0;
        repository::BlobHandle blob;
        std::optional<std::string> content;  // the blob's bytes as a checkout writes them, where they differ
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
    std::deque<std::unique_ptr<Group>> in_flight;
    std::size_t bytes_in_flight = 0;
    std::size_t descriptors_in_flight = 0;
    const std::size_t descriptor_budget = descriptors_for_groups();
    const auto descriptors_of = [](const Group& group) {
        return (group.folder ? 1 : 0) + (group.holder ? 1 : 0) + 2 * group.left.size();
    };
    std::unique_ptr<Group> open_group;
    std::string_view open_folder;
    std::optional<BackendError> failure;

    // Finishes the first group in flight once it landed: its files in order; after a failure,
    // what landed is still recorded for the undo.
    std::optional<WriterThreadPool> line;
    const auto finish_first = [&] {
        Group& group = *in_flight.front();
        try {
            line->wait(group.job);
        } catch (const std::exception& thrown) {
            // Cut short on its thread: what landed is recorded, the rest abandoned.
            if (!failure)
                failure = BackendError::generic(fmt::format("Failed to write '{}': {}", writes[group.files.front().index].path,
                                                            thrown.what()));
        } catch (...) {
            if (!failure)
                failure = BackendError::generic(fmt::format("Failed to write '{}'", writes[group.files.front().index].path));
        }
        for (File& file : group.files) {
            const std::string_view path = writes[file.index].path;
            if (failure) {
                abandon(path, file.landing);
                continue;
            }
            auto written = finish(path, file.landing);
            if (!written) failure = std::move(written.error());
            else if (auto told = landed(file.index, *written); !told) failure = std::move(told.error());
        }
        bytes_in_flight -= group.bytes;
        descriptors_in_flight -= descriptors_of(group);
        check_folders(group.left);
        in_flight.pop_front();
    };
    const auto send_open_group = [&] {
        if (!open_group) return;
        Group& group = *open_group;
        group.left = std::move(left_folders_);
        left_folders_.clear();
        for (File& file : group.files) {
            file.landing.bytes = file.content ? std::string_view(*file.content)
                                              : std::string_view(static_cast<const char*>(git_blob_rawcontent(file.blob.get())),
                                                                 static_cast<std::size_t>(git_blob_rawsize(file.blob.get())));
        }
        group.job.run = [&group] {
            // A temporary name the file before left free is taken again: the kernel knows it
            // is free (its entry was just removed), where a new name is looked for in the
            // folder on disk. Taken meanwhile, the file's own name is used.
            const std::string* free_name = nullptr;
            for (File& file : group.files) {
                Landing& landing = file.landing;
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
                const bool name_free = landing.created && landing.err != EAGAIN && !landing.keep;
                free_name = name_free ? &landing.temporary : nullptr;
            }
        };
        bytes_in_flight += group.bytes;
        descriptors_in_flight += descriptors_of(group);
        in_flight.push_back(std::move(open_group));
        line->give(in_flight.back()->job);
        while (!in_flight.empty() && (in_flight.size() > kGroupsInFlight || bytes_in_flight > kBytesInFlight ||
                                      descriptors_in_flight > descriptor_budget))
            finish_first();
    };
    const auto finish_all = [&]() -> Result<void> {
        if (failure) open_group.reset();  // nothing of it was created
        else send_open_group();
        while (!in_flight.empty()) finish_first();
        if (failure) return std::unexpected(std::move(*failure));
        return {};
    };
    // A failure before a file joined a group: the files before it land first.
    const auto fail = [&](BackendError error) -> Result<void> {
        if (auto before = finish_all(); !before) return before;
        return std::unexpected(std::move(error));
    };

    defer_leave_checks_ = true;
    line.emplace(threads);
    // However it ends, nothing is in flight after it: what landed is recorded, and the folders
    // left are looked at.
    struct Drain {
        WorktreeWriter& writer;
        std::span<const ObjectWrite> writes;
        std::deque<std::unique_ptr<Group>>& in_flight;
        std::optional<WriterThreadPool>& line;
        ~Drain() {
            line.reset();
            for (auto& group : in_flight) {
                for (File& file : group->files) writer.abandon(writes[file.index].path, file.landing);
                writer.check_folders(group->left);
            }
            in_flight.clear();
            writer.defer_leave_checks_ = false;
            writer.check_folders(writer.left_folders_);
        }
    } drain{*this, writes, in_flight, line};

    for (std::size_t i = 0; i < writes.size() && !failure; ++i) {
        const ObjectWrite& write = writes[i];
        if (!is_file_mode(write.mode)) {
            // Links and submodules in turn, after the files before them.
            if (auto before = finish_all(); !before) return before;
            auto written = write_object(write.path, write.id, write.mode, write.before);
            if (!written) return std::unexpected(std::move(written.error()));
            if (auto told = landed(i, *written); !told) return told;
            continue;
        }
        if (streams(write.path, write.id)) {
            // A large blob is read as it is written, after the files before it.
            if (auto before = finish_all(); !before) return before;
            auto written = write_object(write.path, write.id, write.mode, write.before);
            if (!written) return std::unexpected(std::move(written.error()));
            if (auto told = landed(i, *written); !told) return told;
            continue;
        }
        auto parent = parent_of(write.path, Reach::Create);
        if (!parent) return fail(std::move(parent.error()));
        if (!*parent)
            return fail(shared_contracts::with_context(fmt::format("Failed to write '{}'", write.path),
                                                       std::error_code(ENOTDIR, std::generic_category()).message()));
        File file;
        file.index = i;
        git_blob* raw = nullptr;
        if (const int rc = git_blob_lookup(&raw, repository_, &write.id); rc < 0)
            return fail(shared_contracts::git_error_with_context(rc, fmt::format("Failed to write '{}'", write.path)));
        file.blob = repository::BlobHandle(raw);
        auto content = content_.content(write.path, file.blob.get());
        if (!content) return fail(std::move(content.error()));
        file.content = std::move(*content);
        const std::string_view folder = folder_of(write.path);
        if (!open_group || folder != open_folder || open_group->files.size() >= kGroupFiles) {
            send_open_group();
            open_group = std::make_unique<Group>();
            open_folder = folder;
            // The chain moves on to the next folder: the group holds its own descriptor.
            if (!folder.empty()) {
                open_group->folder = UniqueFd(::fcntl((*parent)->dir, F_DUPFD_CLOEXEC, 0));
                open_group->holder = UniqueFd(
                    ::fcntl(chain_.size() == 1 ? root_.get() : chain_[chain_.size() - 2].fd.get(), F_DUPFD_CLOEXEC, 0));
                open_group->name = chain_.back().name;
                if (!open_group->folder || !open_group->holder)
                    return fail(shared_contracts::with_context(fmt::format("Failed to write '{}'", write.path),
                                                               std::error_code(errno, std::generic_category()).message()));
            }
        }
        const int dir = open_group->folder ? open_group->folder.get() : (*parent)->dir;
        file.landing = landing(dir, std::move((*parent)->leaf), {}, write.mode, write.before);
        if (open_group->holder) {
            file.landing.holder = open_group->holder.get();
            file.landing.folder = &open_group->name;
        }
        open_group->bytes += file.content ? file.content->size() : static_cast<std::size_t>(git_blob_rawsize(file.blob.get()));
        open_group->files.push_back(std::move(file));
    }
    return finish_all();
}

}  // namespace git_logic::worktree
