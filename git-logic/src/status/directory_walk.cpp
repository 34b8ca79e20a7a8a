#include "git_logic/status/directory_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "git_logic/status/path_hash.hpp"
#include "git_logic/status/repo_handle.hpp"
#include "git_logic/worktree/nested_repository.hpp"
#include "shared_contracts/unique_fd.hpp"

namespace git_logic::status {

using shared_contracts::ChangeType;

namespace {

constexpr std::size_t kListingBufferSize = 64 * 1024;
constexpr std::size_t kMaxBatch = 32;
// Records are kept in runs of this many, never moved once written.
constexpr std::size_t kRecordRun = 4096;

struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Room for a folder's listing, not cleared: the kernel writes what is read, so a small folder's
// listing touches a page or two of it, not all of it.
class ListingBuffer {
public:
    explicit ListingBuffer(std::size_t size) : bytes_(std::make_unique_for_overwrite<unsigned char[]>(size)), size_(size) {}
    unsigned char* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }
    // Twice the room, the first `kept` bytes kept.
    void grow(std::size_t kept) {
        auto larger = std::make_unique_for_overwrite<unsigned char[]>(size_ * 2);
        std::memcpy(larger.get(), bytes_.get(), kept);
        bytes_ = std::move(larger);
        size_ *= 2;
    }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_;
};

bool stat_at(int dirfd, const char* name, WorkingStat& out) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime_s = st.st_mtim.tv_sec;
    out.mtime_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    out.ctime_s = st.st_ctim.tv_sec;
    out.ctime_ns = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    out.ino = st.st_ino;
    out.mode = st.st_mode;
    return true;
}

// A ".git" inside the directory that git takes for a repository (see nested_repository.hpp).
bool holds_repository(int dirfd, const std::string& name) { return worktree::is_nested_repository(dirfd, name.c_str()); }

class Worker {
public:
    explicit Worker(WalkContext& ctx) : ctx_(ctx), listing_(kListingBufferSize) {
        tester_.settings = &ctx.settings;
        tester_.open = [this](ChangeTester& t) {
            repo_ = RepoHandle::open(ctx_.workdir);
            if (repo_ && git_repository_odb(&odb_, repo_.get()) == 0) {
                // One registry of filter processes for the worker (or its caller's), not one a file.
                if (ctx_.filter_processes != nullptr) filters_shared_.emplace(repo_.get(), *ctx_.filter_processes);
                else filters_own_.emplace(repo_.get(), ctx_.filter_waiting ? *ctx_.filter_waiting : filters::FilterWaiting{});
                t.repo = repo_.get();
                t.odb = odb_;
                const IndexFile& index = ctx_.index;
                attributes_.emplace(repo_.get(), [&index](std::string_view path) -> std::optional<filters::IndexedBlob> {
                    const IndexEntry* entry = find_index_entry(index, path);
                    if (entry == nullptr) return std::nullopt;
                    filters::IndexedBlob blob{{}, entry->mode};
                    git_oid_fromraw(&blob.id, entry->id.data());
                    return blob;
                });
                t.attributes = &*attributes_;
                return true;
            }
            git_error_clear();
            return false;
        };
        rel_.reserve(256);
        batch_.reserve(64);
        // Directories below the top are opened relative to it: the kernel then resolves only
        // the components inside the working tree.
        top_ = shared_contracts::UniqueFd(::open(ctx.workdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        top_fd_ = top_.get();
    }
    ~Worker() {
        attributes_.reset();
        if (odb_) git_odb_free(odb_);
    }

    void run() {
        for (;;) {
            if (!take_batch()) break;
            while (!batch_.empty()) {
                WalkWorkItem item = std::move(batch_.back());
                batch_.pop_back();
                list_directory(item);
            }
            if (!end_batch()) break;
        }
        flush();
    }

private:
    bool take_batch() {
        std::unique_lock lock(ctx_.queue.mutex);
        for (;;) {
            auto& q = ctx_.queue;
            if (q.walk_finished.load()) return false;
            if (!q.pending.empty()) {
                const std::size_t n = q.pending.size();
                const std::size_t k = std::min(n - n / 2, kMaxBatch);
                for (std::size_t i = 0; i < k; ++i) {
                    batch_.push_back(std::move(q.pending.front()));
                    q.pending.pop_front();
                }
                ++q.busy;
                discovered_.clear();
                return true;
            }
            if (q.busy == 0) {
                q.walk_finished.exchange(true);
                q.wake.notify_all();
                return false;
            }
            q.wake.wait(lock);
        }
    }

    // False when this worker ends (stop at the first change).
    bool end_batch() {
        bool stop = false;
        {
            std::lock_guard lock(ctx_.queue.mutex);
            auto& q = ctx_.queue;
            --q.busy;
            if (ctx_.stop_at_first_change && found_) {
                q.walk_finished.exchange(true);
                stop = true;
            } else {
                for (auto& d : discovered_) q.pending.push_back(std::move(d));
                if (q.busy == 0 && q.pending.empty()) q.walk_finished.exchange(true);
            }
            discovered_.clear();
            q.wake.notify_all();
        }
        return !stop;
    }

    // Hands this worker's records over once it has finished.
    void flush() {
        if (records_.empty() && unreadable_.empty()) return;
        std::lock_guard lock(ctx_.results.mutex);
        for (auto& run : records_) ctx_.results.records.push_back(std::move(run));
        for (auto& d : unreadable_) ctx_.results.unreadable_dirs.push_back(std::move(d));
        records_.clear();
        unreadable_.clear();
    }

    void record(StatusRecord r) {
        if (records_.empty() || records_.back().size() == records_.back().capacity()) {
            // Reserved, not written: a run costs memory as it fills.
            records_.emplace_back().reserve(kRecordRun);
        }
        records_.back().push_back(std::move(r));
        if (ctx_.stop_at_first_change) found_ = true;
    }

    void list_directory(const WalkWorkItem& dir) {
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const std::string& open_path = dir.abs_path.empty() ? std::string("/") : dir.abs_path;
        const shared_contracts::UniqueFd folder(top_fd_ >= 0 && !dir.rel_path.empty()
                                                    ? ::openat(top_fd_, dir.rel_path.c_str(), kFlags)
                                                    : ::open(open_path.c_str(), kFlags));
        const int fd = folder.get();
        if (!folder) {
            // Gone (or no longer a directory) means its files are deleted; anything else means
            // we cannot tell.
            if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) unreadable_.push_back(dir.rel_path);
            return;
        }
        // The whole listing first: whether it names a ".gitignore" decides the rules for every
        // entry, and a directory without one is spared the attempt to open it.
        std::size_t listed = 0;
        bool complete = false;
        for (;;) {
            if (listing_.size() - listed < kListingBufferSize / 2) listing_.grow(listed);
            long n = ::syscall(SYS_getdents64, fd, listing_.data() + listed, listing_.size() - listed);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                unreadable_.push_back(dir.rel_path);
                break;
            }
            if (n == 0) {
                complete = true;
                break;
            }
            listed += static_cast<std::size_t>(n);
        }
        // The entries' paths hashed and their cache lookups started together: the lookups of
        // one directory then wait for memory side by side instead of one after another.
        bool names_ignore_file = !complete;  // a listing cut short proves nothing
        attributes_here_ = !complete || dir.attributes_above;
        hashes_.clear();
        for (std::size_t off = 0; off < listed;) {
            const auto* d = reinterpret_cast<const LinuxDirent64*>(listing_.data() + off);
            off += d->d_reclen;
            if (d->d_name[0] == '.') {
                if (std::strcmp(d->d_name, ".gitignore") == 0) names_ignore_file = true;
                if (std::strcmp(d->d_name, ".gitattributes") == 0) attributes_here_ = true;
            }
            const std::uint64_t hash = set_rel_path(dir, d->d_name) ? path_hash(rel_) : 0;
            ctx_.cache.prefetch_slot(hash);
            hashes_.push_back(hash);
        }
        for (std::uint64_t hash : hashes_) ctx_.cache.prefetch_entry(hash);
        const rules::IgnoreRules* rules = ignore_rules();
        ignore_ = !rules ? nullptr : names_ignore_file ? rules->enter(dir.ignore, fd, dir.rel_path) : dir.ignore;
        tester_.no_worktree_attributes = !attributes_here_;
        std::size_t i = 0;
        for (std::size_t off = 0; off < listed; ++i) {
            const auto* d = reinterpret_cast<const LinuxDirent64*>(listing_.data() + off);
            off += d->d_reclen;
            if (set_rel_path(dir, d->d_name)) handle_entry(dir, fd, d->d_name, d->d_type, hashes_[i]);
        }
    }

    // `rel_` becomes the entry's relative path; false for ".", ".." and ".git", which are skipped.
    bool set_rel_path(const WalkWorkItem& dir, const char* name) {
        const std::size_t name_len = std::strlen(name);
        if ((name_len == 1 && name[0] == '.') || (name_len == 2 && name[0] == '.' && name[1] == '.') ||
            (name_len == 4 && std::memcmp(name, ".git", 4) == 0))
            return false;
        rel_.assign(dir.rel_path);
        if (!rel_.empty()) rel_.push_back('/');
        rel_.append(name, name_len);
        return true;
    }

    // `rel_` holds the entry's path, `hash` its hash.
    void handle_entry(const WalkWorkItem& dir, int dirfd, const char* name, unsigned char type, std::uint64_t hash) {

        WorkingStat st;
        bool have_stat = false;
        if (type == DT_UNKNOWN) {
            if (!stat_at(dirfd, name, st)) return;  // vanished
            have_stat = true;
            type = S_ISDIR(st.mode) ? DT_DIR : S_ISLNK(st.mode) ? DT_LNK : S_ISREG(st.mode) ? DT_REG : DT_FIFO;
        }
        if (type == DT_DIR)
            handle_directory(dir, dirfd, name, hash);
        else
            handle_file(dirfd, name, hash, have_stat ? &st : nullptr, type != DT_REG && type != DT_LNK);
    }

    void handle_directory(const WalkWorkItem& dir, int dirfd, const char* name, std::uint64_t hash) {
        if (ctx_.gitlink_paths.contains(hash)) {
            auto found = ctx_.cache.find(hash, rel_);
            const std::string abs = dir.abs_path + "/" + name;
            if (found) {
                found->entry->seen = true;
                if (submodule_differs(abs, found->entry->head_id.data())) {
                    auto r = make_record(rel_, ChangeType::Modified);
                    r.file.is_submodule = true;
                    record(std::move(r));
                }
            } else {
                // A submodule recorded in the index that HEAD lacks: a staged addition.
                auto r = make_record(rel_, ChangeType::Added);
                r.file.is_submodule = true;
                record(std::move(r));
            }
            return;
        }
        if (ctx_.tracked_dirs.contains(hash)) {
            // Entered whatever the ignore rules say; but below an excluded directory every
            // untracked path is excluded too.
            discovered_.push_back({dir.abs_path + "/" + name, rel_,
                                   ignore_rules() ? ignore_rules()->frame_for_subdirectory(ignore_, rel_) : nullptr,
                                   attributes_here_});
            return;
        }
        if (!ctx_.include_untracked) return;
        if (is_ignored(rel_, true)) return;
        if (holds_repository(dirfd, name)) {
            // A repository of its own that is not a submodule: git lists it as one entry.
            auto r = make_record(rel_, ChangeType::Added);
            r.file.is_submodule = true;
            record(std::move(r));
            return;
        }
        discovered_.push_back({dir.abs_path + "/" + name, rel_, ignore_, attributes_here_});
    }

    // `special`: a FIFO, socket or device. Where HEAD has a file there, the change test reports
    // it without reading it; elsewhere it is not an untracked file (git lists nothing for it).
    void handle_file(int dirfd, const char* name, std::uint64_t hash, const WorkingStat* known, bool special) {
        WorkingStat st;
        if (known) st = *known;
        if (auto found = ctx_.cache.find(hash, rel_)) {
            if (!known && !stat_at(dirfd, name, st)) return;  // removed meanwhile: a deletion
            found->entry->seen = true;
            if (found->entry->settled_by_index) return;
            if (auto r = test_tracked_file(*found->entry, rel_, dirfd, name, st, tester_)) record(std::move(*r));
            return;
        }
        const bool staged_new = ctx_.index_only_paths.contains(hash);
        if (!staged_new && (special || !ctx_.include_untracked || is_ignored(rel_, false))) return;
        if (!known && !stat_at(dirfd, name, st)) return;
        auto r = make_record(rel_, ChangeType::Added);
        r.file.content_hash = stat_token(st.size, st.mtime_s, st.mtime_ns);
        r.file.after_size_bytes = static_cast<std::uint32_t>(st.size);
        record(std::move(r));
    }

    const rules::IgnoreRules* ignore_rules() const { return ctx_.include_untracked ? ctx_.ignore_rules : nullptr; }

    bool is_ignored(const std::string& rel, bool directory) {
        const rules::IgnoreRules* rules = ignore_rules();
        return rules && rules->is_excluded(ignore_.get(), rel, directory);
    }

    WalkContext& ctx_;
    // Raw getdents64 records (their lengths are multiples of 8, the buffer is aligned for them);
    // grown for a directory whose listing does not fit.
    ListingBuffer listing_;
    std::vector<std::uint64_t> hashes_;  // of the listed entries' paths, in listing order
    RepoHandle repo_;
    git_odb* odb_ = nullptr;
    std::optional<filters::FilterAttachment> filters_shared_;
    std::optional<filters::FilterProcessScope> filters_own_;
    std::optional<filters::CheckinAttributes> attributes_;
    ChangeTester tester_;
    rules::IgnoreFramePtr ignore_;  // the rules of the directory being listed
    bool attributes_here_ = false;  // it or a directory above lists a ".gitattributes"
    bool found_ = false;
    std::vector<WalkWorkItem> batch_;
    std::vector<WalkWorkItem> discovered_;
    std::vector<std::vector<StatusRecord>> records_;
    std::vector<std::string> unreadable_;
    std::string rel_;
    shared_contracts::UniqueFd top_;  // the working tree's top folder, what the walk opens relative to
    int top_fd_ = -1;
};

}  // namespace

void workdir_walk_worker(WalkContext& ctx) {
    Worker worker(ctx);
    worker.run();
}

std::uint32_t count_conflict_markers(std::string_view text) {
    std::uint32_t count = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t eol = text.find('\n', pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        // Skip leading Unicode White_Space (decoded from UTF-8).
        std::size_t i = 0;
        for (;;) {
            if (i >= line.size()) break;
            unsigned char c = static_cast<unsigned char>(line[i]);
            if (c == ' ' || (c >= 0x09 && c <= 0x0d)) { ++i; continue; }
            auto at = [&](std::size_t k) { return static_cast<unsigned char>(line[i + k]); };
            if (c == 0xc2 && i + 1 < line.size() && (at(1) == 0x85 || at(1) == 0xa0)) { i += 2; continue; }
            if (c == 0xe1 && i + 2 < line.size() && at(1) == 0x9a && at(2) == 0x80) { i += 3; continue; }
            if (c == 0xe2 && i + 2 < line.size()) {
                unsigned char b = at(1), d = at(2);
                if ((b == 0x80 && ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf)) ||
                    (b == 0x81 && d == 0x9f)) { i += 3; continue; }
            }
            if (c == 0xe3 && i + 2 < line.size() && at(1) == 0x80 && at(2) == 0x80) { i += 3; continue; }
            break;
        }
        if (line.substr(i).starts_with("<<<<<<< ")) ++count;
        if (eol == std::string_view::npos) break;
        pos = eol + 1;
    }
    return count;
}

}  // namespace git_logic::status
