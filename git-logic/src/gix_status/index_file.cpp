/*
 * Reads git's index file, versions 2 to 4, into entries with their stat data, id, mode, stage and
 * path, plus the upper levels of the cached tree ids. read_index_file maps the file, checks the
 * header, then walks the entries and the extensions with one pointer, each part starting where the
 * last one ended. Paths are views, into the mapping for versions 2 and 3 and into expanded_paths
 * for version 4, so they hold only as long as the storage kept in IndexFile.
 * read_index_entry_count reads just the header.
 */
#include "git_logic/gix_status/index_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>

namespace git_logic::gix_status {
namespace {

constexpr std::uint16_t kFlagExtended = 0x4000;
constexpr std::uint16_t kFlagStageMask = 0x3000;
constexpr std::uint16_t kFlagNameMask = 0x0fff;
// The same bit as kFlagExtended but in another word: this one and the next belong to the second 16
// bits, which follow only when kFlagExtended is set in the first.
constexpr std::uint16_t kExtSkipWorktree = 0x4000;
constexpr std::uint16_t kExtIntentToAdd = 0x2000;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kHashSize = 20;

// Put together byte by byte, so neither the host's byte order nor the pointer's alignment matters:
// 00 00 01 02 gives 258.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const unsigned char* p) { return std::uint16_t((p[0] << 8) | p[1]); }

struct FileBytes {
    std::string data;
    struct stat st {};
};

// Reads up to limit bytes of a file, or returns the errno of the failed open or fstat. The data
// can be shorter than the size in st, so callers have to check its length.
std::expected<FileBytes, int> slurp(const std::string& path, std::size_t limit = SIZE_MAX) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    FileBytes out;
    if (::fstat(fd, &out.st) != 0) {
        // Saved first because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return std::unexpected(e);
    }
    std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(out.st.st_size), limit);
    out.data.resize(want);
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, out.data.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.data.resize(got);
    return out;
}

// The variable-length integer of index version 4 path compression.
bool read_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& out) {
    if (p >= end) return false;
    unsigned char c = *p++;
    std::uint64_t v = c & 0x7f;
    while (c & 0x80) {
        // Stops before the shift by 7 could push bits out of the 64.
        if (p >= end || v > (UINT64_MAX >> 8)) return false;
        c = *p++;
        // Each continuation adds one before shifting, so no value has two encodings: the bytes 80
        // 00 give ((0 + 1) << 7) | 0 = 128, just above the 127 that fits in one byte.
        v = ((v + 1) << 7) | (c & 0x7f);
    }
    out = v;
    return true;
}

// One node of the TREE extension and, depth first, its sub-trees:
// "<name>\0<entry count> <subtree count>\n" then the 20-byte id when the count is not -1.
bool parse_cache_tree(const unsigned char*& p, const unsigned char* end, int depth, std::vector<CacheTreeNode>& out) {
    const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    if (!nul) return false;
    CacheTreeNode node;
    node.path.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(nul - p));
    p = nul + 1;
    const auto* nl = static_cast<const unsigned char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!nl) return false;
    long long count = 0, subtrees = 0;
    // sscanf needs a terminated string, and the mapped bytes have no NUL here, hence the copy.
    if (std::sscanf(std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(nl - p)).c_str(), "%lld %lld",
                    &count, &subtrees) != 2 || subtrees < 0)
        return false;
    p = nl + 1;
    node.entry_count = count;
    // A negative count marks a tree whose cached id is no longer valid; no id follows it.
    if (count >= 0) {
        if (end - p < 20) return false;
        std::memcpy(node.id.data(), p, 20);
        p += 20;
    }
    // Only the root (depth 0) and its direct sub-trees (depth 1) are kept, parents before
    // children. Deeper nodes are still parsed, since that is the only way to move p to the next
    // sibling.
    if (depth <= 1) out.push_back(std::move(node));
    for (long long i = 0; i < subtrees; ++i)
        if (!parse_cache_tree(p, end, depth + 1, out)) return false;
    return true;
}

}  // namespace

// Reads 12 bytes however large the index is. Unlike read_index_file, it reports a missing file as
// an error.
std::expected<std::uint32_t, std::string> read_index_entry_count(const std::string& index_path) {
    auto bytes = slurp(index_path, kHeaderSize);
    if (!bytes) return std::unexpected(std::string(std::strerror(bytes.error())));
    if (bytes->data.size() < kHeaderSize) return std::unexpected(std::string("index file too short"));
    return be32(reinterpret_cast<const unsigned char*>(bytes->data.data()) + 8);
}

std::expected<IndexFile, std::string> read_index_file(const std::string& index_path) {
    IndexFile index;
    int fd = ::open(index_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A repository may have no index yet, so a missing file gives an empty result and no
        // error.
        if (errno == ENOENT) return index;
        return std::unexpected(fmt::format("could not read '{}': {}", index_path, std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(fmt::format("could not read '{}': {}", index_path, std::strerror(e)));
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file skips the call and gets its own words in the
    // error below.
    void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : MAP_FAILED;
    const int map_errno = errno;
    ::close(fd);
    if (map == MAP_FAILED)
        return std::unexpected(fmt::format("could not read '{}': {}", index_path,
                                           size ? std::strerror(map_errno) : "empty file"));
    // The last copy of this pointer unmaps the file. It is set before any parsing, so the early
    // returns below release the mapping too.
    index.mapping = std::shared_ptr<const void>(map, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
    index.exists = true;
    index.file_mtime_s = static_cast<std::uint32_t>(st.st_mtim.tv_sec);
    index.file_mtime_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);

    const auto* base = static_cast<const unsigned char*>(map);
    // The size is tested first: it makes the four bytes readable and keeps end, set below, from
    // lying before p.
    if (size < kHeaderSize + kHashSize || std::memcmp(base, "DIRC", 4) != 0)
        return std::unexpected(fmt::format("'{}' is not an index file (bad signature)", index_path));
    const std::uint32_t version = be32(base + 4);
    if (version < 2 || version > 4)
        return std::unexpected(fmt::format("index file version {} is not supported", version));
    const std::uint32_t count = be32(base + 8);
    const unsigned char* p = base + kHeaderSize;
    // Leaves out the 20-byte hash that closes the file, so it is never read as an entry or an
    // extension.
    const unsigned char* end = base + size - kHashSize;
    index.entries.reserve(count);

    std::string_view previous_path;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* start = p;
        // The fixed part of an entry: 40 bytes of stat fields, the 20-byte id and 2 bytes of
        // flags. The fields at 16, 28 and 32 (device, user and group) are not kept.
        if (end - p < 62) return std::unexpected(std::string("index file is truncated"));
        IndexEntry e;
        e.stat.ctime_s = be32(p);
        e.stat.ctime_ns = be32(p + 4);
        e.stat.mtime_s = be32(p + 8);
        e.stat.mtime_ns = be32(p + 12);
        e.stat.ino = be32(p + 20);
        e.mode = be32(p + 24);
        e.stat.size = be32(p + 36);
        std::memcpy(e.id.data(), p + 40, 20);
        const std::uint16_t flags = be16(p + 60);
        // Flags of 0x2005 give stage 2 and a name of 5 bytes. Stage 0 is a normal entry, 1 to 3
        // are the sides of a conflict.
        e.stage = (flags & kFlagStageMask) >> 12;
        p += 62;
        if (flags & kFlagExtended) {
            if (version < 3) return std::unexpected(std::string("index entry has extended flags in a version 2 index"));
            if (end - p < 2) return std::unexpected(std::string("index file is truncated"));
            const std::uint16_t ext = be16(p);
            e.skip_worktree = (ext & kExtSkipWorktree) != 0;
            e.intent_to_add = (ext & kExtIntentToAdd) != 0;
            p += 2;
        }
        if (version == 4) {
            std::uint64_t strip = 0;
            // Version 4 stores how many bytes to drop from the end of the previous path, then the
            // new ending: after "src/a.c", a strip of 3 and "b.c" give "src/b.c". The first entry
            // has no previous path, so its strip must be 0.
            if (!read_varint(p, end, strip) || strip > previous_path.size())
                return std::unexpected(std::string("index file has a bad path prefix"));
            const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
            if (!nul) return std::unexpected(std::string("index file is truncated"));
            // Entries and previous_path keep views of these strings, so expanded_paths must not
            // move its elements when it grows.
            std::string& full = index.expanded_paths.emplace_back();
            full.reserve(previous_path.size() - strip + static_cast<std::size_t>(nul - p));
            full.assign(previous_path.substr(0, previous_path.size() - strip));
            full.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(nul - p));
            // Version 4 has no padding: the next entry starts right behind the NUL.
            p = nul + 1;
            e.path = full;
            previous_path = full;
        } else {
            std::size_t name_len = flags & kFlagNameMask;
            const unsigned char* name = p;
            if (name_len == kFlagNameMask) {
                // Long names: the length field is saturated, the name ends at its NUL.
                const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
                if (!nul) return std::unexpected(std::string("index file is truncated"));
                name_len = static_cast<std::size_t>(nul - p);
            }
            // The extra byte is the NUL that has to follow the name.
            if (static_cast<std::size_t>(end - name) < name_len + 1)
                return std::unexpected(std::string("index file is truncated"));
            e.path = std::string_view(reinterpret_cast<const char*>(name), name_len);
            // Entries are padded with 1 to 8 NUL bytes to a multiple of 8 bytes.
            const std::size_t used = static_cast<std::size_t>(name + name_len - start);
            // Adding 8 before rounding down always leaves room for a NUL: 71 bytes used give 72,
            // while 72 give 80 and not 72.
            const std::size_t padded = (used + 8) & ~std::size_t(7);
            if (static_cast<std::size_t>(end - start) < padded)
                return std::unexpected(std::string("index file is truncated"));
            p = start + padded;
        }
        index.entries.push_back(e);
    }

    // Extensions: a lower-case first letter marks one a reader must understand.
    while (end - p >= 8) {
        char sig[5] = {char(p[0]), char(p[1]), char(p[2]), char(p[3]), 0};
        const std::uint32_t ext_size = be32(p + 4);
        // This and the next one would also fail the test for a capital letter; they come first so
        // that the message can name the command that helps.
        if (std::string_view(sig) == "link")
            return std::unexpected(std::string(
                "split index (core.splitIndex) is not supported; run 'git update-index --no-split-index'"));
        if (std::string_view(sig) == "sdir")
            return std::unexpected(std::string(
                "sparse index is not supported; run 'git sparse-checkout init --no-sparse-index'"));
        if (sig[0] < 'A' || sig[0] > 'Z')
            return std::unexpected(fmt::format("index extension '{}' is not supported", sig));
        if (static_cast<std::size_t>(end - p - 8) < ext_size)
            return std::unexpected(std::string("index file has a truncated extension"));
        if (std::string_view(sig) == "TREE") {
            // A separate pointer, so that the loop moves on by ext_size wherever the parser
            // stopped.
            const unsigned char* q = p + 8;
            // A damaged cache of tree ids is only a lost shortcut.
            if (!parse_cache_tree(q, p + 8 + ext_size, 0, index.cache_tree)) index.cache_tree.clear();
        }
        // Other extensions with a capital first letter are optional and are skipped by their size.
        p += 8 + ext_size;
    }
    return index;
}

}  // namespace git_logic::gix_status
