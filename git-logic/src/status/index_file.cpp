/*
 * Reads git's index, versions 2 to 4, into a list of entries sorted by path and stage.
 * read_index_file maps the file, parses entries and extensions in one pass, and for a split index
 * parses the shared file too and merges both lists. Paths are views into the mapped files or into
 * the strings of expanded_paths, so entries are valid only while their IndexFile lives, and
 * expanded_paths must keep its strings in place as it grows. expand_sparse_directories is a
 * separate later step, as it needs an open repository. Lookups by binary search depend on the sort
 * order being kept throughout.
 */
#include "git_logic/status/index_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>
#include <git2.h>

#include "git_logic/status/page_population.hpp"
#include "shared_contracts/unique_fd.hpp"
#include "git_logic/status/working_tree_status.hpp"

namespace git_logic::status {
namespace {

using shared_contracts::UniqueFd;

// The first four masks split an entry's 16-bit flag word. The two kExt masks belong to a second
// word, present only when kFlagExtended is set, which is why 0x4000 can appear twice.
constexpr std::uint16_t kFlagAssumeValid = 0x8000;
constexpr std::uint16_t kFlagExtended = 0x4000;
constexpr std::uint16_t kFlagStageMask = 0x3000;
constexpr std::uint16_t kFlagNameMask = 0x0fff;
constexpr std::uint16_t kExtSkipWorktree = 0x4000;
constexpr std::uint16_t kExtIntentToAdd = 0x2000;
// Signature, version and entry count, four bytes each.
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kHashSize = 20;

// Numbers in the index are big-endian and, in version 4, not aligned; putting them together byte
// by byte works at any address.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const unsigned char* p) { return std::uint16_t((p[0] << 8) | p[1]); }

struct FileBytes {
    std::string data;
    struct stat st {};
};

// Reads at most `limit` bytes. A read that ends early, at the end of the file or by an error,
// still returns what came so far, so the caller has to check the length.
std::expected<FileBytes, int> slurp(const std::string& path, std::size_t limit = SIZE_MAX) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::unexpected(errno);
    const int fd = file.get();
    FileBytes out;
    if (::fstat(fd, &out.st) != 0) return std::unexpected(errno);
    std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(out.st.st_size), limit);
    out.data.resize(want);
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, out.data.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.data.resize(got);
    return out;
}

// The variable-length integer of index version 4 path compression.
bool read_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& out) {
    if (p >= end) return false;
    unsigned char c = *p++;
    std::uint64_t v = c & 0x7f;
    while (c & 0x80) {
        // Keeps v below 2^56, so that adding one and shifting by 7 cannot overflow 64 bits.
        if (p >= end || v > (UINT64_MAX >> 8)) return false;
        c = *p++;
        // The added one gives each number a single encoding: one byte covers 0 to 127, and the
        // smallest two-byte form, 0x80 0x00, is (0 + 1) << 7 = 128.
        v = ((v + 1) << 7) | (c & 0x7f);
    }
    out = v;
    return true;
}

// One node of the TREE extension and, depth first, its sub-trees:
// "<name>\0<entry count> <subtree count>\n" then the 20-byte id when the count is not -1.
bool parse_cache_tree(const unsigned char*& p, const unsigned char* end, int depth, std::vector<CacheTreeNode>& out) {
    // For example, a root with 3 entries and one sub-tree is an empty name, NUL, "3 1\n" and an
    // id, followed by "src", NUL, "2 0\n" and the id of src. `p` ends up behind the node and its
    // sub-trees, which is how the loop below finds the next sibling.
    const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    if (!nul) return false;
    CacheTreeNode node;
    node.path.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(nul - p));
    p = nul + 1;
    const auto* nl = static_cast<const unsigned char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!nl) return false;
    // The numbers are copied into a string first because sscanf needs a terminating NUL, which the
    // mapped bytes do not promise.
    long long count = 0, subtrees = 0;
    if (std::sscanf(std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(nl - p)).c_str(), "%lld %lld",
                    &count, &subtrees) != 2 || subtrees < 0)
        return false;
    p = nl + 1;
    node.entry_count = count;
    if (count >= 0) {
        if (end - p < 20) return false;
        std::memcpy(node.id.data(), p, 20);
        p += 20;
    }
    // Only the root and the top-level folders are kept, the ones vouched_range is asked for. A
    // node stores just its last path component, which is the full path only down to this depth.
    // Deeper nodes are still parsed to move `p` past them.
    if (depth <= 1) out.push_back(std::move(node));
    for (long long i = 0; i < subtrees; ++i)
        if (!parse_cache_tree(p, end, depth + 1, out)) return false;
    return true;
}

}  // namespace

// Reads the 12 header bytes only. For a split index the number covers this file's own entries, not
// those of the shared index. A missing file is an error here, while read_index_file takes it for
// an empty index.
std::expected<std::uint32_t, std::string> read_index_entry_count(const std::string& index_path) {
    auto bytes = slurp(index_path, kHeaderSize);
    if (!bytes) return std::unexpected(std::string(std::strerror(bytes.error())));
    if (bytes->data.size() < kHeaderSize) return std::unexpected(std::string("index file too short"));
    return be32(reinterpret_cast<const unsigned char*>(bytes->data.data()) + 8);
}

namespace {

// The "link" extension of a split index: the shared index it builds on and the two bitmaps that
// say which of the shared entries this file replaces and which it deletes.
struct SplitLink {
    // Names the shared index file; read_index_file treats an id of zero bytes as no shared index
    // at all.
    std::array<unsigned char, 20> shared_id{};
    std::vector<std::uint32_t> deleted;   // positions in the shared index, ascending
    std::vector<std::uint32_t> replaced;  // likewise
};

// One EWAH-compressed bitmap as git serialises it: bit count, word count, the 64-bit words
// (run-length words each followed by their literal words), the position of the last run word.
// Appends the positions of the set bits.
bool read_ewah(const unsigned char*& p, const unsigned char* end, std::vector<std::uint32_t>& bits) {
    if (end - p < 8) return false;
    const std::uint32_t word_count = be32(p + 4);
    p += 8;
    // Computed in 64 bits so that a huge word count cannot wrap around and pass. The 4 extra bytes
    // are the position of the last run word, which is skipped at the end.
    if (static_cast<std::uint64_t>(end - p) < std::uint64_t(word_count) * 8 + 4) return false;
    auto word = [&](std::uint32_t i) {
        const unsigned char* w = p + std::size_t(i) * 8;
        return (std::uint64_t(be32(w)) << 32) | be32(w + 4);
    };
    std::uint64_t pos = 0;
    for (std::uint32_t i = 0; i < word_count;) {
        // Bit 0 is the value of the run, the next 32 bits its length in words, the top 31 bits the
        // number of literal words after it. A run of one zero word followed by a literal with only
        // bit 3 set yields position 64 + 3 = 67.
        const std::uint64_t rlw = word(i++);
        const bool run_bit = rlw & 1;
        const std::uint64_t run_words = (rlw >> 1) & 0xffffffffu;
        const std::uint64_t literal_words = rlw >> 33;
        if (run_bit) {
            for (std::uint64_t k = 0; k < run_words * 64; ++k, ++pos) {
                // Positions are stored in 32 bits. The test also ends a run whose damaged length
                // would otherwise append positions almost without end.
                if (pos > UINT32_MAX) return false;
                bits.push_back(static_cast<std::uint32_t>(pos));
            }
        } else {
            pos += run_words * 64;
        }
        for (std::uint64_t k = 0; k < literal_words; ++k) {
            // A run word may announce more literals than the bitmap has words left.
            if (i >= word_count) return false;
            const std::uint64_t lit = word(i++);
            for (unsigned b = 0; b < 64; ++b, ++pos)
                if (lit & (std::uint64_t(1) << b)) {
                    if (pos > UINT32_MAX) return false;
                    bits.push_back(static_cast<std::uint32_t>(pos));
                }
        }
    }
    p += std::size_t(word_count) * 8 + 4;
    return true;
}

// What one file contributes before any merge. The paths in `entries` point into memory owned by
// the IndexFile passed to the parser, not by this struct.
struct ParsedFile {
    std::vector<IndexEntry> entries;
    std::vector<CacheTreeNode> cache_tree;
    std::optional<SplitLink> link;
    bool sparse = false;
};

// The index file at `index_path`, mapped and kept alive in `index`; nothing (and no error) for
// a missing main index, which is an empty one.
std::expected<std::string_view, std::string> map_index_file(const std::string& index_path, IndexFile& index,
                                                            bool is_main) {
    const UniqueFd fd(::open(index_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // The view with a null data pointer stands for the missing file; parse_index_file tests
        // for it. A successful mapping here is never null.
        if (errno == ENOENT && is_main) return std::string_view();
        return std::unexpected(fmt::format("could not read '{}': {}", index_path, std::strerror(errno)));
    }
    struct stat st {};
    // Asked of the open descriptor, so size and time belong to the file being mapped even if the
    // path is replaced in the meantime.
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(fmt::format("could not read '{}': {}", index_path, std::strerror(errno)));
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file takes the error path with a message of its own.
    void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0) : MAP_FAILED;
    if (map == MAP_FAILED)
        return std::unexpected(fmt::format("could not read '{}': {}", index_path,
                                           size ? std::strerror(errno) : "empty file"));
    // The mapping outlives the descriptor, which closes on return. The deleter carries the size
    // because munmap needs it.
    index.mappings.emplace_back(map, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
    if (is_main) {
        index.exists = true;
        // Cut to 32 bits, the width in which entries record their own times, so that the two can
        // be compared.
        index.file_mtime_s = static_cast<std::uint32_t>(st.st_mtim.tv_sec);
        index.file_mtime_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    }
    return std::string_view(static_cast<const char*>(map), size);
}

// One entry at `p` (moved past it); `previous_path` is the entry before's, which a version 4
// entry's path is told against.
std::expected<IndexEntry, std::string> read_entry(const unsigned char*& p, const unsigned char* end,
                                                  std::uint32_t version, std::string_view& previous_path,
                                                  IndexFile& index) {
    const unsigned char* start = p;
    // The fixed part is 62 bytes: 40 of stat data, 20 of id and 2 of flags. The device, user and
    // group fields, at offsets 16, 28 and 32, are not kept.
    if (end - p < 62) return std::unexpected(std::string("index file is truncated"));
    // The mapped file is read once, front to back: ask for it well ahead (the hardware
    // prefetcher stops at every 4 KiB page).
    __builtin_prefetch(p + 2048);
    __builtin_prefetch(p + 2048 + 64);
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
    // 0 is a merged entry, 1 to 3 are the sides of a conflict: flags of 0x2000 give stage 2.
    e.stage = (flags & kFlagStageMask) >> 12;
    e.assume_unchanged = (flags & kFlagAssumeValid) != 0;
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
        // `strip` is how many bytes to drop from the end of the previous path. After "src/main.c",
        // a strip of 6 and the suffix "util.c" give "src/util.c". More than the previous path has
        // would make the subtraction below wrap.
        if (!read_varint(p, end, strip) || strip > previous_path.size())
            return std::unexpected(std::string("index file has a bad path prefix"));
        const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
        if (!nul) return std::unexpected(std::string("index file is truncated"));
        // The full path exists nowhere in the mapped file, so it needs a string of its own.
        // previous_path still views the string added for the entry before, which this call must
        // not move.
        std::string& full = index.expanded_paths.emplace_back();
        full.reserve(previous_path.size() - strip + static_cast<std::size_t>(nul - p));
        full.assign(previous_path.substr(0, previous_path.size() - strip));
        full.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(nul - p));
        // Version 4 entries have no padding; the next one starts right behind the NUL.
        p = nul + 1;
        e.path = full;
        previous_path = full;
        return e;
    }
    std::size_t name_len = flags & kFlagNameMask;
    const unsigned char* name = p;
    if (name_len == kFlagNameMask) {
        // Long names: the length field is saturated, the name ends at its NUL.
        const auto* nul = static_cast<const unsigned char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
        if (!nul) return std::unexpected(std::string("index file is truncated"));
        name_len = static_cast<std::size_t>(nul - p);
    }
    // One more byte than the name, as at least one NUL follows it.
    if (static_cast<std::size_t>(end - name) < name_len + 1) return std::unexpected(std::string("index file is truncated"));
    e.path = std::string_view(reinterpret_cast<const char*>(name), name_len);
    // Entries are padded with 1 to 8 NUL bytes to a multiple of 8 bytes.
    const std::size_t used = static_cast<std::size_t>(name + name_len - start);
    // A name of 9 bytes ends at 62 + 9 = 71 and is padded to 72 with one NUL; a name of 10 ends at
    // 72 and goes on to 80 with eight. `used` is counted from the entry's start, so the two bytes
    // of extended flags are included.
    const std::size_t padded = (used + 8) & ~std::size_t(7);
    if (static_cast<std::size_t>(end - start) < padded) return std::unexpected(std::string("index file is truncated"));
    p = start + padded;
    return e;
}

// The extensions from `p` to `end`: a lower-case first letter marks one a reader must understand.
std::expected<void, std::string> read_extensions(const unsigned char* p, const unsigned char* end, bool is_main,
                                                 ParsedFile& parsed) {
    while (end - p >= 8) {
        char sig[5] = {char(p[0]), char(p[1]), char(p[2]), char(p[3]), 0};
        const std::string_view name(sig);
        const std::uint32_t ext_size = be32(p + 4);
        // Checked before `body_end` is formed, so the readers below stay inside the file.
        if (static_cast<std::size_t>(end - p - 8) < ext_size)
            return std::unexpected(std::string("index file has a truncated extension"));
        const unsigned char* body = p + 8;
        const unsigned char* body_end = body + ext_size;
        // In a shared index "link" falls through to the unsupported case, so a shared index cannot
        // build on yet another one.
        if (name == "link" && is_main) {
            SplitLink link;
            if (ext_size < 20) return std::unexpected(std::string("index file has a malformed split-index link"));
            std::memcpy(link.shared_id.data(), body, 20);
            const unsigned char* q = body + 20;
            // An id without bitmaps is valid: nothing is deleted or replaced. Otherwise both
            // bitmaps must fill the extension exactly.
            if (q != body_end &&
                (!read_ewah(q, body_end, link.deleted) || !read_ewah(q, body_end, link.replaced) || q != body_end))
                return std::unexpected(std::string("index file has a malformed split-index link"));
            parsed.link = std::move(link);
        } else if (name == "sdir") {
            parsed.sparse = true;
        } else if (sig[0] < 'A' || sig[0] > 'Z') {
            // Reached by names that do not start with a capital letter; unknown ones that do are
            // optional and are skipped without a message.
            return std::unexpected(fmt::format("index extension '{}' is not supported", sig));
        } else if (name == "TREE") {
            const unsigned char* q = body;
            // A damaged cache of tree ids is only a lost shortcut.
            if (!parse_cache_tree(q, body_end, 0, parsed.cache_tree)) parsed.cache_tree.clear();
        }
        p = body_end;
    }
    return {};
}

// Parses one index file (the index itself, or a shared index), keeping its mapping alive in
// `index`. `is_main`: the index itself, where a missing file is an empty index and a split-index
// link is read.
std::expected<ParsedFile, std::string> parse_index_file(const std::string& index_path, IndexFile& index, unsigned threads,
                                                        bool is_main) {
    ParsedFile parsed;
    const auto mapped = map_index_file(index_path, index, is_main);
    if (!mapped) return std::unexpected(mapped.error());
    if (mapped->data() == nullptr) return parsed;
    const auto* base = reinterpret_cast<const unsigned char*>(mapped->data());
    const std::size_t size = mapped->size();
    if (size < kHeaderSize + kHashSize || std::memcmp(base, "DIRC", 4) != 0)
        return std::unexpected(fmt::format("'{}' is not an index file (bad signature)", index_path));
    const std::uint32_t version = be32(base + 4);
    if (version < 2 || version > 4)
        return std::unexpected(fmt::format("index file version {} is not supported", version));
    const std::uint32_t count = be32(base + 8);
    const unsigned char* p = base + kHeaderSize;
    // Leaves out the trailing 20-byte checksum, which would otherwise be taken for extension data.
    const unsigned char* end = base + size - kHashSize;
    // No entry is shorter than 62 bytes, so a damaged count is caught before it is used to reserve
    // memory.
    if (count > static_cast<std::size_t>(end - p) / 62) return std::unexpected(std::string("index file is truncated"));
    parsed.entries.reserve(count);
    // From 8 MiB on, the list's pages are brought in by several threads before the single-threaded
    // parse writes to them. The huge page advice goes first, as it matters for page faults still
    // to come.
    if (const std::size_t bytes = count * sizeof(IndexEntry); bytes >= (std::size_t(8) << 20)) {
        advise_huge_pages(parsed.entries.data(), bytes);
        populate_in_parallel(parsed.entries.data(), bytes, threads);
    }
    std::string_view previous_path;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto entry = read_entry(p, end, version, previous_path, index);
        if (!entry) return std::unexpected(std::move(entry.error()));
        parsed.entries.push_back(*entry);
    }
    if (auto extensions = read_extensions(p, end, is_main, parsed); !extensions)
        return std::unexpected(std::move(extensions.error()));
    return parsed;
}

// The index's own order: path bytes first, then stage, which puts a merged entry ahead of conflict
// stages of the same path.
bool entry_order_less(const IndexEntry& a, const IndexEntry& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.stage < b.stage;
}

// The entries of a split index: the shared index's entries with this file's replacements and
// deletions applied, then this file's remaining entries added in order (an added entry takes
// the place of a shared one with the same path and stage; a merged one removes the path's
// conflict stages).
std::expected<std::vector<IndexEntry>, std::string> merge_split_index(std::vector<IndexEntry> shared,
                                                                      const std::vector<IndexEntry>& own,
                                                                      const SplitLink& link) {
    // This file's entries come in two groups: first one replacement per position in `replaced`, in
    // that order, then the additions. next_own marks where the second group starts.
    std::size_t next_own = 0;
    for (std::uint32_t pos : link.replaced) {
        if (pos >= shared.size() || next_own >= own.size())
            return std::unexpected(std::string("split index replaces an entry the shared index lacks"));
        IndexEntry replacement = own[next_own++];
        // A replacement may be stored without a name, since its position already tells which path
        // it belongs to.
        if (replacement.path.empty()) replacement.path = shared[pos].path;
        shared[pos] = replacement;
    }
    // Deletions are only marked at first: the positions refer to the shared index as it was, and
    // erasing one entry would shift those behind it.
    std::vector<bool> gone(shared.size(), false);
    for (std::uint32_t pos : link.deleted) {
        if (pos >= shared.size()) return std::unexpected(std::string("split index deletes an entry the shared index lacks"));
        gone[pos] = true;
    }
    std::vector<IndexEntry> kept;
    kept.reserve(shared.size());
    for (std::size_t i = 0; i < shared.size(); ++i)
        if (!gone[i]) kept.push_back(shared[i]);
    for (std::size_t k = next_own; k < own.size(); ++k)
        if (own[k].path.empty()) return std::unexpected(std::string("split index adds an entry without a name"));
    // Both lists are sorted; on equal path and stage the shared entry comes first.
    std::vector<IndexEntry> all;
    // Runs in step with `all` and is true where the entry came from this file's additions.
    std::vector<bool> added_flags;
    all.reserve(kept.size() + own.size() - next_own);
    added_flags.reserve(all.capacity());
    std::size_t a = 0, b = next_own;
    while (a < kept.size() || b < own.size()) {
        const bool take_own = a == kept.size() || (b < own.size() && entry_order_less(own[b], kept[a]));
        all.push_back(take_own ? own[b++] : kept[a++]);
        added_flags.push_back(take_own);
    }
    std::vector<IndexEntry> out;
    out.reserve(all.size());
    // Per path: an added merged entry stands alone; otherwise the last entry of each stage wins
    // (an added one follows the shared one it replaces).
    for (std::size_t i = 0; i < all.size();) {
        std::size_t j = i;
        while (j < all.size() && all[j].path == all[i].path) ++j;
        std::optional<std::size_t> merged_added;
        // If the shared index has stages 1, 2 and 3 of "a.c" and this file adds it at stage 0, the
        // conflict was resolved and only the added entry remains.
        for (std::size_t k = i; k < j; ++k)
            if (all[k].stage == 0 && added_flags[k]) merged_added = k;
        if (merged_added) {
            out.push_back(all[*merged_added]);
        } else {
            // Entries of equal stage are neighbours, so the last of each run is the one whose
            // successor has another stage. A shared stage 2 followed by an added stage 2 leaves
            // the added one.
            for (std::size_t k = i; k < j; ++k)
                if (k + 1 == j || all[k + 1].stage != all[k].stage) out.push_back(all[k]);
        }
        i = j;
    }
    return out;
}

}  // namespace

// The thread count serves only to bring in memory for long entry lists; parsing runs on the
// calling thread. Without a value, available_parallelism() decides.
std::expected<IndexFile, std::string> read_index_file(const std::string& index_path,
                                                      std::optional<unsigned> thread_count) {
    IndexFile index;
    const unsigned threads = thread_count.value_or(available_parallelism());
    auto main = parse_index_file(index_path, index, threads, true);
    if (!main) return std::unexpected(main.error());
    // Cached tree ids come from the main file only. Those of a shared index describe its entries
    // before the changes merged in below and are dropped.
    index.cache_tree = std::move(main->cache_tree);
    index.has_sparse_directories = main->sparse;
    const bool needs_shared =
        main->link && std::any_of(main->link->shared_id.begin(), main->link->shared_id.end(), [](auto b) { return b != 0; });
    if (!needs_shared) {
        index.entries = std::move(main->entries);
        return index;
    }
    // A split index (core.splitIndex): most entries live in "sharedindex.<id>" beside it.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shared_name = "sharedindex.";
    for (unsigned char b : main->link->shared_id) {
        // Two lower-case hex digits per byte, high half first: 0xa7 becomes "a7".
        shared_name += kHex[b >> 4];
        shared_name += kHex[b & 15];
    }
    // Without a slash the index lies in the current directory, and so does the shared file.
    const std::size_t slash = index_path.rfind('/');
    const std::string shared_path =
        (slash == std::string::npos ? std::string() : index_path.substr(0, slash + 1)) + shared_name;
    // Passing false makes a missing shared file an error and leaves the recorded modification time
    // that of the main index.
    auto shared = parse_index_file(shared_path, index, threads, false);
    if (!shared) return std::unexpected(fmt::format("split index: {}", shared.error()));
    index.has_sparse_directories = index.has_sparse_directories || shared->sparse;
    auto merged = merge_split_index(std::move(shared->entries), main->entries, *main->link);
    if (!merged) return std::unexpected(merged.error());
    index.entries = std::move(*merged);
    return index;
}

// Replaces each directory entry of a sparse index by the files below it, so that later code meets
// file entries only. The new list takes the old one's place only at the end, so `entries` is
// unchanged after an error. Without sparse directories nothing happens and `repo` is not used.
std::expected<void, std::string> expand_sparse_directories(IndexFile& index, git_repository* repo) {
    if (!index.has_sparse_directories) return {};
    std::vector<IndexEntry> out;
    out.reserve(index.entries.size());
    // git_tree_walk takes a plain function pointer, which cannot capture, so the callback gets its
    // context through this struct.
    struct Walk {
        IndexFile* index;
        std::vector<IndexEntry>* out;
        std::string_view dir;  // "a/b/"
    };
    for (const IndexEntry& e : index.entries) {
        if (e.mode != kModeTree || !e.path.ends_with('/')) {
            out.push_back(e);
            continue;
        }
        git_oid id;
        git_oid_fromraw(&id, e.id.data());
        git_tree* tree = nullptr;
        if (git_tree_lookup(&tree, repo, &id) < 0) {
            std::string message = fmt::format("cannot read the tree of sparse directory '{}': {}", e.path,
                                              git_error_last() ? git_error_last()->message : "unknown error");
            git_error_clear();
            return std::unexpected(std::move(message));
        }
        // Pre-order in tree order lists the blobs by full path, which is index order.
        Walk walk{&index, &out, e.path};
        const int rc = git_tree_walk(
            tree, GIT_TREEWALK_PRE,
            [](const char* root, const git_tree_entry* entry, void* payload) -> int {
                auto* w = static_cast<Walk*>(payload);
                // Returning 0 lets the walk go down into the folder; the folder itself gets no
                // entry.
                if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) return 0;
                try {
                    std::string& path = w->index->expanded_paths.emplace_back();
                    // The sparse path and `root` both end in a slash where they are not empty:
                    // "a/b/" + "c/" + "f.txt" gives "a/b/c/f.txt".
                    path.append(w->dir).append(root).append(git_tree_entry_name(entry));
                    IndexEntry child;
                    child.path = path;
                    child.mode = static_cast<std::uint32_t>(git_tree_entry_filemode_raw(entry));
                    std::memcpy(child.id.data(), git_tree_entry_id(entry)->id, 20);
                    // These files are left out of the working tree, and their entries carry no
                    // recorded stat data; with this flag record_index_entry marks them as settled,
                    // so the file is not looked at.
                    child.skip_worktree = true;
                    w->out->push_back(child);
                    return 0;
                } catch (...) {
                    return -1;  // never across libgit2
                }
            },
            &walk);
        // Freed before `rc` is tested, so that success and failure both release the tree.
        git_tree_free(tree);
        if (rc < 0) {
            git_error_clear();
            return std::unexpected(fmt::format("cannot read the tree of sparse directory '{}'", e.path));
        }
    }
    index.entries = std::move(out);
    // Makes a second call return at once.
    index.has_sparse_directories = false;
    return {};
}

// Finds merged entries only: stage 0 sorts first within a path, so the search lands on it if it
// exists, and a path in conflict gives null. The pointer is into index.entries and ends when that
// list is replaced, as expand_sparse_directories does.
const IndexEntry* find_index_entry(const IndexFile& index, std::string_view path) {
    const auto found = std::lower_bound(index.entries.begin(), index.entries.end(), path,
                                        [](const IndexEntry& e, std::string_view p) { return e.path < p; });
    if (found == index.entries.end() || found->path != path || found->stage != 0) return nullptr;
    return &*found;
}

}  // namespace git_logic::status
