/*
 * Compares an index in memory with the index file on disk and reports the entries that differ in
 * stat data alone. Any other difference, or a file the comparison cannot follow, gives no result,
 * and IndexLock::acquire then re-reads the index in full. An empty result means that memory and
 * file agree. The reported stat data are copies, so they outlast a re-read of the index and can be
 * laid over its entries again afterwards.
 */
#include "git_logic/worktree/index_as_read.hpp"


#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include <git2/sys/index.h>

#include "git_logic/worktree/worktree_file.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"

namespace git_logic::worktree {

namespace {

constexpr std::size_t kHeader = 12;
constexpr std::size_t kChecksum = GIT_OID_RAWSZ;
// ctime, mtime (seconds, nanoseconds), dev, ino, mode, uid, gid, size; the object; the flags.
constexpr std::size_t kFixedEntry = 40 + GIT_OID_RAWSZ + 2;
constexpr std::uint16_t kNameMask = 0x0fff;
constexpr std::uint16_t kExtendedFlag = 0x4000;
// These are the extended flags the file stores; other bits of `flags_extended` live in memory only
// and would make equal entries look different.
constexpr std::uint16_t kExtendedKept = GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE;

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The mode at offset 24 is left out: the caller checks it, because a different mode means a
// different entry and not refreshed stat data.
bool same_stat_data(const unsigned char* d, const git_index_entry& e) {
    return be32(d) == static_cast<std::uint32_t>(e.ctime.seconds) && be32(d + 4) == e.ctime.nanoseconds &&
           be32(d + 8) == static_cast<std::uint32_t>(e.mtime.seconds) && be32(d + 12) == e.mtime.nanoseconds &&
           be32(d + 16) == e.dev && be32(d + 20) == e.ino && be32(d + 28) == e.uid && be32(d + 32) == e.gid &&
           be32(d + 36) == e.file_size;
}

// Whether the extensions between `at` and the checksum are well formed and hold neither conflict
// names nor resolve-undo data (which this check does not compare).
bool extensions_compared(std::string_view bytes, std::size_t at) {
    const std::size_t end = bytes.size() - kChecksum;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    while (at < end) {
        if (end - at < 8) return false;
        const std::string_view signature = bytes.substr(at, 4);
        const std::size_t size = be32(data + at + 4);
        // The size is held against what is left instead of being added to `at` first, so a huge
        // value cannot wrap. With 20 bytes left, at most 12 may be data.
        if (signature == "REUC" || signature == "NAME" || size > end - at - 8) return false;
        at += 8 + size;
    }
    return at == end;
}

}  // namespace

std::optional<SettledStatData> index_as_on_disk(git_index* index, const char* path) {
    const git_oid* read = git_index_checksum(index);
    if (path == nullptr || read == nullptr || git_oid_is_zero(read)) return std::nullopt;
    if (git_index_reuc_entrycount(index) != 0 || git_index_name_entrycount(index) != 0) return std::nullopt;
    // A file cut short or grown while read ends in no checksum of the index read.
    const auto file = read_regular_file(path, std::numeric_limits<std::uint64_t>::max());
    // Without this minimum the subtraction for `end` would wrap.
    if (!file || file->size() < kHeader + kChecksum) return std::nullopt;
    const std::string_view bytes(*file);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t end = bytes.size() - kChecksum;
    if (std::memcmp(data + end, read->id, kChecksum) != 0) return std::nullopt;
    const std::uint32_t version = be32(data + 4);
    // Version 4 shortens each path against the one before it, which the loop below does not
    // decode.
    if (bytes.substr(0, 4) != "DIRC" || (version != 2 && version != 3) || version != git_index_version(index))
        return std::nullopt;
    const std::size_t entries = git_index_entrycount(index);
    if (be32(data + 8) != entries) return std::nullopt;

    SettledStatData settled;
    std::size_t at = kHeader;
    for (std::size_t i = 0; i < entries; ++i) {
        if (end - at < kFixedEntry) return std::nullopt;
        const unsigned char* d = data + at;
        const std::uint16_t flags = be16(d + 60);
        std::size_t name_at = at + kFixedEntry;
        std::uint16_t extended = 0;
        if ((flags & kExtendedFlag) != 0) {
            if (version < 3 || end - name_at < 2) return std::nullopt;
            extended = be16(data + name_at);
            name_at += 2;
        }
        const void* nul = std::memchr(data + name_at, '\0', end - name_at);
        if (nul == nullptr) return std::nullopt;
        const std::size_t name_length = static_cast<const unsigned char*>(nul) - (data + name_at);
        const std::string_view name = bytes.substr(name_at, name_length);
        // Padded with 1 to 8 NULs to a multiple of 8 bytes.
        const std::size_t next = at + ((name_at - at + name_length + 8) & ~std::size_t{7});
        // Keeps `at` no greater than `end`, on which the unsigned subtractions rely. As an example
        // of the padding, 62 fixed bytes and a 5-byte name give (67 + 8) & ~7 = 72, so five NULs.
        if (next > end) return std::nullopt;

        const git_index_entry* e = git_index_get_byindex(index, i);
        if (e == nullptr || e->path == nullptr || name != e->path) return std::nullopt;
        // The length and extended bits are masked out, as the name and the extended flags are
        // compared themselves; the stage and assume-valid bits must match.
        if ((flags & ~(kNameMask | kExtendedFlag)) != (e->flags & ~(kNameMask | kExtendedFlag)) ||
            extended != (e->flags_extended & kExtendedKept) || be32(d + 24) != e->mode ||
            std::memcmp(d + 40, e->id.id, GIT_OID_RAWSZ) != 0)
            return std::nullopt;
        if (!same_stat_data(d, *e)) {
            settled.at.push_back(i);
            settled.paths.emplace_back(name);
            settled.stat.push_back(*e);
            // The copied pointer belongs to the index and may dangle after a re-read; the name is
            // kept in `paths` instead.
            settled.stat.back().path = nullptr;
        }
        at = next;
    }
    if (!extensions_compared(bytes, at)) return std::nullopt;
    return settled;
}

void put_back_settled_stat_data(git_index* index, const SettledStatData& settled) {
    for (std::size_t k = 0; k < settled.size(); ++k) {
        auto* e = const_cast<git_index_entry*>(git_index_get_byindex(index, settled.at[k]));
        // After a re-read the position may hold another entry or none; stat data go back only
        // where the path is the same.
        if (e == nullptr || e->path == nullptr || settled.paths[k] != e->path) continue;
        take_stat_data(*e, settled.stat[k]);
    }
}

}  // namespace git_logic::worktree
