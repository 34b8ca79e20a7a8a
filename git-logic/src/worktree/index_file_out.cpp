/*
 * Writes an index of version 2 or 3 to a new file: header, entries in path and stage order,
 * extensions where there is data for them, and a SHA-1 of all that precedes it. Pointers to the
 * entries are sorted and then fed field by field to a buffer that hashes and writes in large
 * pieces. A write error is remembered there, not returned at each step, so success is known only
 * from finish and the close after it. IndexLock::stage renames the finished file over its lock.
 */
#include "git_logic/worktree/index_file_out.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "shared_contracts/big_endian.hpp"
#include "shared_contracts/digest.hpp"
#include "shared_contracts/unique_fd.hpp"

namespace git_logic::worktree {

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

constexpr std::size_t kFlushAt = shared_contracts::kLargestWrite;

// The stage sits in bits 12 and 13 of the flags: 0x2005 is stage 2 with a path length of 5.
int stage_of(const git_index_entry* e) { return (e->flags & GIT_INDEX_ENTRY_STAGEMASK) >> GIT_INDEX_ENTRY_STAGESHIFT; }

// git's order of index entries: the path's bytes, then the stage.
bool entry_before(const git_index_entry* a, const git_index_entry* b) {
    const int by_path = std::strcmp(a->path, b->path);
    return by_path != 0 ? by_path < 0 : stage_of(a) < stage_of(b);
}

bool extended(const git_index_entry* e) { return (e->flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS) != 0; }

// The file being written: bytes gathered and written a write's worth at a time, hashed as they go.
class IndexFileOut {
public:
    // The slack lets a piece of up to 4096 bytes cross the limit without the buffer growing. The
    // descriptor stays the caller's to close.
    explicit IndexFileOut(int fd) : fd_(fd) { buffer_.reserve(kFlushAt + 4096); }

    void bytes(const void* data, std::size_t size) {
        buffer_.append(static_cast<const char*>(data), size);
        if (buffer_.size() >= kFlushAt) flush();
    }
    void be16(std::uint16_t v) {
        shared_contracts::append_be16(buffer_, v);
        if (buffer_.size() >= kFlushAt) flush();
    }
    void be32(std::uint32_t v) {
        shared_contracts::append_be32(buffer_, v);
        if (buffer_.size() >= kFlushAt) flush();
    }
    void text(std::string_view s) { bytes(s.data(), s.size()); }
    // A string and the NUL that ends it.
    void c_string(const char* s) { bytes(s, std::strlen(s) + 1); }

    // Hashes and writes what is gathered; the checksum goes last, unhashed.
    bool finish() {
        flush();
        if (errno_ != 0) return false;
        const auto digest = hash_.finish();
        buffer_.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
        return write_out();
    }
    int error() const { return errno_; }

private:
    void flush() {
        // Hashed first, because write_out clears the buffer.
        hash_.update(buffer_);
        write_out();
    }
    bool write_out() {
        // After a failure nothing more is written and the first error is kept, while the buffer is
        // still emptied so that it does not grow.
        if (errno_ == 0) errno_ = shared_contracts::write_all(fd_, buffer_);
        buffer_.clear();
        return errno_ == 0;
    }

    int fd_;
    int errno_ = 0;
    std::string buffer_;
    shared_contracts::Sha1 hash_;
};

// One entry as git lays it out: stat data, object, flags (and extended flags in version 3),
// the path and one to eight NULs to a multiple of eight bytes.
void put_entry(IndexFileOut& out, const git_index_entry* e, bool with_extended) {
    out.be32(static_cast<std::uint32_t>(e->ctime.seconds));
    out.be32(e->ctime.nanoseconds);
    out.be32(static_cast<std::uint32_t>(e->mtime.seconds));
    out.be32(e->mtime.nanoseconds);
    out.be32(e->dev);
    out.be32(e->ino);
    out.be32(e->mode);
    out.be32(e->uid);
    out.be32(e->gid);
    out.be32(e->file_size);
    out.bytes(e->id.id, GIT_OID_RAWSZ);
    const std::size_t length = std::strlen(e->path);
    std::uint16_t flags = e->flags & ~(GIT_INDEX_ENTRY_NAMEMASK | GIT_INDEX_ENTRY_EXTENDED);
    // A path of 5000 bytes is recorded as 4095, the most the field holds; its end is then found by
    // the NUL.
    flags |= static_cast<std::uint16_t>(std::min<std::size_t>(length, GIT_INDEX_ENTRY_NAMEMASK));
    if (with_extended) flags |= GIT_INDEX_ENTRY_EXTENDED;
    out.be16(flags);
    std::size_t fixed = 62;
    if (with_extended) {
        out.be16(e->flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS);
        fixed += 2;
    }
    out.bytes(e->path, length);
    static constexpr char kNuls[8] = {};
    // With 62 fixed bytes, a 9-byte path makes 71 and gets one NUL, a 10-byte path makes 72 and
    // gets eight: the path needs a NUL to end it even when the length is already a multiple of
    // eight.
    out.bytes(kNuls, ((fixed + length + 8) & ~std::size_t{7}) - fixed - length);
}

std::string name_extension(git_index* index) {
    std::string data;
    const std::size_t count = git_index_name_entrycount(index);
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_name_entry* e = git_index_name_get_byindex(index, i);
        for (const char* side : {e->ancestor, e->ours, e->theirs}) {
            // A side without a name still gets its NUL, so each conflict takes exactly three
            // strings.
            if (side != nullptr) data += side;
            data += '\0';
        }
    }
    return data;
}

std::string reuc_extension(git_index* index) {
    std::vector<const git_index_reuc_entry*> entries;
    const std::size_t count = git_index_reuc_entrycount(index);
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) entries.push_back(git_index_reuc_get_byindex(index, i));
    // An index that ignores case keeps them in that order; the file has the paths' byte order.
    const auto by_path = [](const git_index_reuc_entry* a, const git_index_reuc_entry* b) {
        return std::strcmp(a->path, b->path) < 0;
    };
    if (!std::is_sorted(entries.begin(), entries.end(), by_path))
        std::stable_sort(entries.begin(), entries.end(), by_path);
    std::string data;
    for (const git_index_reuc_entry* e : entries) {
        data += e->path;
        data += '\0';
        for (const std::uint32_t mode : e->mode) {
            data += fmt::format("{:o}", mode);
            data += '\0';
        }
        // A side with mode 0 has no id in the data; the "0" written for it above tells a reader to
        // expect none.
        for (int side = 0; side < 3; ++side)
            if (e->mode[side] != 0) data.append(reinterpret_cast<const char*>(e->oid[side].id), GIT_OID_RAWSZ);
    }
    return data;
}

void put_extension(IndexFileOut& out, const char (&signature)[5], std::string_view data) {
    out.bytes(signature, 4);
    out.be32(static_cast<std::uint32_t>(data.size()));
    out.text(data);
}

}  // namespace

bool index_file_writable(git_index* index) {
    const unsigned version = git_index_version(index);
    return version == 2 || version == 3;
}

// `cached_trees` is the ready-made content of the TREE extension, and an empty one leaves the
// extension out. `path` must not exist yet, and the index must not change during the call, as only
// pointers to its entries are held.
Result<void> write_index_file(git_index* index, const std::string& path, std::string_view cached_trees) {
    if (!index_file_writable(index))
        return std::unexpected(BackendError::internal(
            fmt::format("An index of version {} is not written here", git_index_version(index))));
    std::vector<const git_index_entry*> entries;
    const std::size_t count = git_index_entrycount(index);
    entries.reserve(count);
    bool any_extended = false;
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        any_extended = any_extended || extended(e);
        entries.push_back(e);
    }
    // An index that ignores case can hold its entries in another order. Sorting the pointers
    // leaves the index itself as it is.
    if (!std::is_sorted(entries.begin(), entries.end(), entry_before))
        std::stable_sort(entries.begin(), entries.end(), entry_before);

    // An existing file makes the open fail, and the return below leaves that file in place; the
    // unlink further down only follows a successful creation here.
    shared_contracts::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file)
        return std::unexpected(BackendError::generic(fmt::format("Unable to create '{}': {}", path, std::strerror(errno))));
    IndexFileOut out(file.get());
    out.text("DIRC");
    // One entry with extended flags raises the whole file to version 3, since version 2 has no
    // room for them.
    out.be32(any_extended ? 3 : git_index_version(index));
    out.be32(static_cast<std::uint32_t>(entries.size()));
    for (const git_index_entry* e : entries) put_entry(out, e, any_extended && extended(e));
    if (!cached_trees.empty()) put_extension(out, "TREE", cached_trees);
    if (git_index_name_entrycount(index) > 0) put_extension(out, "NAME", name_extension(index));
    if (git_index_reuc_entrycount(index) > 0) put_extension(out, "REUC", reuc_extension(index));
    int err = out.finish() ? 0 : out.error();
    // The file is closed whether or not the writing succeeded; an error from closing counts only
    // when there was none before.
    if (const int closed = file.close(); err == 0) err = closed;
    if (err != 0) {
        ::unlink(path.c_str());
        return std::unexpected(
            BackendError::generic(fmt::format("Unable to write '{}': {}", path, std::strerror(err))));
    }
    return {};
}

}  // namespace git_logic::worktree
