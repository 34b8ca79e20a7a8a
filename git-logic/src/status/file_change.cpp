#include "git_logic/status/file_change.hpp"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "git_logic/status/repo_handle.hpp"
#include "git_logic/objects/object_readers.hpp"
#include "git_logic/repository/text_encoding.hpp"
#include "git_logic/worktree/worktree_content.hpp"
#include "git_logic/worktree/path_obstacles.hpp"

namespace git_logic::status {

using shared_contracts::ChangedFile;
using shared_contracts::ChangeType;

std::string stat_token(std::uint64_t size, std::int64_t mtime_s, std::uint32_t mtime_ns) {
    unsigned __int128 ns = 0;
    if (mtime_s >= 0) ns = static_cast<unsigned __int128>(mtime_s) * 1000000000u + mtime_ns;
    // fmt prints unsigned __int128 directly.
    return fmt::format("{}-{}", size, ns);
}

StatusRecord make_record(std::string_view raw_path, ChangeType type) {
    StatusRecord r;
    r.raw_path.assign(raw_path);
    r.file.path = repository::to_utf8_lossy(raw_path);
    r.file.change_type = type;
    r.file.conflict_status = shared_contracts::conflict_status::Unconflicted{};
    r.file.is_submodule = false;
    return r;
}

namespace {

bool is_link(std::uint32_t st_mode) { return S_ISLNK(st_mode); }

// The recorded stat data to the nanosecond: git's default build compares the times to the
// second only, and so takes a file changed within the recorded second for unchanged; here such a
// file is read, and a change git's cache cannot see is still found (a switch never writes over it).
bool stat_matches(const StatData& recorded, const WorkingStat& st, const ChangeTestSettings& s) {
    if (recorded.size != static_cast<std::uint32_t>(st.size)) return false;
    if (recorded.mtime_s != static_cast<std::uint32_t>(st.mtime_s) || recorded.mtime_ns != st.mtime_ns) return false;
    if (s.trust_ctime &&
        (recorded.ctime_s != static_cast<std::uint32_t>(st.ctime_s) || recorded.ctime_ns != st.ctime_ns))
        return false;
    if (s.check_inode && recorded.ino != static_cast<std::uint32_t>(st.ino)) return false;
    return true;
}

// The index was written no later than the second of the file's last modification recorded: the
// recorded stat data cannot prove the content unchanged. git's rule, to the second: file times
// come from a clock that ticks far more coarsely than their nanoseconds, so a file changed just
// after its stat data were taken, within the same tick, keeps every one of them, and an index
// written a tick later in that second cannot tell. Such files are read (as git reads them) on
// each scan until the index is written again in a later second.
bool is_racy(const StatData& recorded, const ChangeTestSettings& s) {
    if (s.index_mtime_s == 0) return false;
    return s.index_mtime_s <= recorded.mtime_s;
}

StatusRecord modified(std::string_view rel, const TreeCacheEntry& e, const WorkingStat& st, ChangeType type,
                      bool with_before) {
    StatusRecord r = make_record(rel, type);
    r.file.content_hash = stat_token(st.size, st.mtime_s, st.mtime_ns);
    r.file.after_size_bytes = static_cast<std::uint32_t>(st.size);
    // A recorded size of 0 does not vouch for HEAD's content (git records no stat data for
    // unmerged entries, nor for entries it has not yet refreshed): the result assembly then takes
    // the size from the object database.
    if (with_before && e.clean_present && e.clean_stat.size != 0) r.file.before_size_bytes = e.clean_stat.size;
    return r;
}

std::uint32_t worktree_mode(const TreeCacheEntry& e, const WorkingStat& st, bool file_mode) {
    if (is_link(st.mode)) return kModeSymlink;
    if (!S_ISREG(st.mode)) return 0;  // a FIFO, socket or device
    if (!file_mode) {
        // Without trustworthy executable bits git keeps the mode it recorded.
        std::uint32_t known = e.index_mode ? e.index_mode : e.head_mode;
        return known == kModeExecutable ? kModeExecutable : kModeBlob;
    }
    return (st.mode & S_IXUSR) ? kModeExecutable : kModeBlob;
}

enum class Verdict { Same, Different, Unknown };

// Reads to the end, at most the in-memory limit (a file that grew past it is left to the id test).
bool read_all(int fd, std::string& buf, std::uint64_t size_hint) {
    buf.resize(static_cast<std::size_t>(std::min(size_hint, kContentCompareLimit)) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == buf.size()) {
            if (buf.size() > kContentCompareLimit) return false;
            buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kContentCompareLimit + 1, buf.size() * 2 + 4096)));
        }
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    return true;
}

Verdict compare_with_blob(const git_oid& id, std::string_view content, git_odb* odb) {
    git_odb_object* blob = nullptr;
    if (git_odb_read(&blob, odb, &id) < 0) {
        git_error_clear();
        return Verdict::Unknown;
    }
    const bool same = git_odb_object_size(blob) == content.size() &&
                      std::memcmp(git_odb_object_data(blob), content.data(), content.size()) == 0;
    git_odb_object_free(blob);
    return same ? Verdict::Same : Verdict::Different;
}

// Compares the working file's Git form with HEAD's blob.
Verdict content_test(const TreeCacheEntry& e, const std::string& rel, int dirfd, const char* name,
                     const WorkingStat& st, ChangeTester& t) {
    git_oid id;
    git_oid_fromraw(&id, e.head_id.data());
    if (is_link(st.mode)) {
        char target[8192];
        ssize_t n = ::readlinkat(dirfd, name, target, sizeof target);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return Verdict::Unknown;
        return compare_with_blob(id, std::string_view(target, static_cast<std::size_t>(n)), t.odb);
    }
    // Loading the filters asks for the path's attributes (dozens of system calls per file);
    // skipped where no attribute can apply.
    const bool unconverted = t.settings->only_worktree_attributes && t.no_worktree_attributes;
    worktree::FilterListHandle loaded;
    if (!unconverted) {
        // Nothing is stored: core.safecrlf has nothing to refuse, as in git's own status.
        auto listed = t.attributes->clean_filters(rel, GIT_FILTER_ALLOW_UNSAFE);
        if (!listed) {
            git_error_clear();
            return Verdict::Different;  // a filter driver we cannot run: report it changed
        }
        loaded = std::move(*listed);
    }
    git_filter_list* filters = loaded.get();
    if (!filters) {
        // Stored as is: a different size settles it without reading anything.
        std::size_t blob_size = 0;
        git_object_t type{};
        if (git_odb_read_header(&blob_size, &type, t.odb, &id) == 0 && blob_size != st.size) return Verdict::Different;
        git_error_clear();
    }
    Verdict verdict = Verdict::Unknown;
    // Non-blocking, and the type checked again on the open file: a file replaced by a FIFO or a
    // device since it was listed is never read.
    shared_contracts::UniqueFd file(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat opened {};
    if (file && (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode))) {
        file = shared_contracts::UniqueFd();
        verdict = Verdict::Different;
    }
    if (file) {
        if (read_all(file.get(), t.file_buffer, st.size)) {
            if (!filters) {
                verdict = compare_with_blob(id, t.file_buffer, t.odb);
            } else {
                git_buf out = GIT_BUF_INIT;
                if (git_filter_list_apply_to_buffer(&out, filters, t.file_buffer.data(), t.file_buffer.size()) == 0)
                    verdict = compare_with_blob(id, std::string_view(out.ptr, out.size), t.odb);
                else
                    git_error_clear();
                git_buf_dispose(&out);
            }
        }
    }
    return verdict;
}

// The id the path would get if added now, computed as git hash-object does (filters applied,
// streamed); nothing is written to the object database.
Verdict id_test(const TreeCacheEntry& e, const std::string& rel, int dirfd, const char* name, ChangeTester& t) {
    struct stat now {};
    if (::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return Verdict::Unknown;
    std::optional<shared_contracts::ObjectId> id;
    if (S_ISLNK(now.st_mode)) {
        if (auto target = worktree::read_link_at(dirfd, name)) id = worktree::blob_id_of(*target);
    } else if (S_ISREG(now.st_mode)) {
        worktree::UniqueFd fd = worktree::open_regular_file_at(dirfd, name);
        if (fd) {
            auto computed = worktree::worktree_file_blob_id(*t.attributes, fd.get(), rel);
            if (computed) id = *computed;
            else git_error_clear();
        }
    }
    if (!id) return Verdict::Unknown;
    return std::memcmp(id->bytes().data(), e.head_id.data(), 20) == 0 ? Verdict::Same : Verdict::Different;
}

}  // namespace

std::optional<StatusRecord> test_tracked_file(const TreeCacheEntry& e, std::string_view rel_path, int dirfd,
                                              const char* name, const WorkingStat& st, ChangeTester& t) {
    const ChangeTestSettings& s = *t.settings;
    const std::uint32_t wt_mode = worktree_mode(e, st, s.file_mode);
    const bool head_is_link = e.head_mode == kModeSymlink;
    const bool head_is_file = e.head_mode == kModeBlob || e.head_mode == kModeExecutable;
    if (wt_mode == 0) {
        // A FIFO, socket or device where HEAD has a file: git takes it for a regular file whose
        // content differs, and never reads it.
        return modified(rel_path, e, st, head_is_file ? ChangeType::Modified : ChangeType::TypeChanged, true);
    }
    if (e.head_mode == kModeGitlink || head_is_link != (wt_mode == kModeSymlink))
        return modified(rel_path, e, st, ChangeType::TypeChanged, true);
    if (head_is_file && wt_mode != e.head_mode) return modified(rel_path, e, st, ChangeType::Modified, true);

    // Settled by the recorded stat data.
    if (e.clean_present && stat_matches(e.clean_stat, st, s) && !is_racy(e.clean_stat, s)) return std::nullopt;
    if (e.staged_present && stat_matches(e.staged_stat, st, s) && !is_racy(e.staged_stat, s))
        return modified(rel_path, e, st, ChangeType::Modified, false);
    // As git: a size other than the one recorded when HEAD's content was hashed is a change,
    // whatever the filters would make of the file, and nothing is read (a recorded size of 0
    // vouches for nothing: git records none for entries it has not looked at, or smudged racy).
    if (e.clean_present && e.clean_stat.size != 0 && e.clean_stat.size != static_cast<std::uint32_t>(st.size))
        return modified(rel_path, e, st, ChangeType::Modified, true);
    if (!t.ready()) return modified(rel_path, e, st, ChangeType::Modified, true);

    const std::string rel(rel_path);
    Verdict v = Verdict::Unknown;
    if (st.size <= kContentCompareLimit) v = content_test(e, rel, dirfd, name, st, t);
    if (v == Verdict::Unknown) v = id_test(e, rel, dirfd, name, t);
    if (v == Verdict::Same) return std::nullopt;
    return modified(rel_path, e, st, ChangeType::Modified, true);
}

bool submodule_differs(const std::string& abs_dir, const unsigned char* expected) {
    git_repository* repo = nullptr;
    if (objects::open_repository_with_readers(&repo, abs_dir.c_str()) < 0) {
        git_error_clear();
        return false;
    }
    git_oid head;
    const bool ok = git_reference_name_to_id(&head, repo, "HEAD") == 0;
    if (!ok) git_error_clear();
    git_repository_free(repo);
    return ok && std::memcmp(head.id, expected, 20) != 0;
}

}  // namespace git_logic::status
