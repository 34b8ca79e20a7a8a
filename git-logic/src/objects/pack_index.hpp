#pragma once
// The one reader of pack index files (`.idx`), versions 1 and 2, and of the entry headers of the
// packs they index. Version 2 is a magic number, the fan-out table, the ids, their CRCs, 31-bit
// offsets and the 64-bit offsets they point into; version 1 the fan-out table, then an offset
// and an id per object. An index of any other form, or whose sizes do not add up, is not opened.
#include <git2.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared_contracts/unique_fd.hpp"

namespace git_logic::objects {

inline constexpr std::size_t kIdLength = GIT_OID_RAWSZ;
using PackChecksum = std::array<unsigned char, kIdLength>;

// Why an index or pack cannot be read. A transient failure (no file descriptor or memory left
// now) is worth trying again later; any other is what is wrong with the file, for good.
struct OpenFailure {
    std::string why;
    bool transient = false;
};

// Whether a failed open(2) or mmap(2) said only that the system is short of something now.
bool transient_errno(int error);

class PackIndex {
public:
    // The index file at `path`, mapped; a failure where it cannot be read or is of no known form.
    static std::expected<PackIndex, OpenFailure> open(const std::string& path);

    PackIndex(PackIndex&& other) noexcept;
    PackIndex& operator=(PackIndex&& other) noexcept;
    PackIndex(const PackIndex&) = delete;
    PackIndex& operator=(const PackIndex&) = delete;
    ~PackIndex();

    // Where `id` starts in the pack: nothing when the index does not hold it, a failure when it
    // does and its offset cannot be read.
    std::optional<std::expected<std::uint64_t, std::string>> find(const git_oid& id) const;
    // The position of `id` among the index's sorted ids; nothing when it does not hold it.
    std::optional<std::uint32_t> position_of(const git_oid& id) const;
    // Asks the processor to load where position_of(id) and offset_at() will most likely look
    // first, so that a lookup soon after does not wait on memory. Reads nothing itself. Returns
    // that first guess of id's position (object_count() where there is none).
    std::uint32_t prefetch(const git_oid& id) const;
    // For an index searched very often (a walk through a long history): a table of where the
    // ids of each first two bytes start, made once by one pass over the ids, that later
    // searches start from instead of the fan-out table's 256 ranges (a few ids instead of
    // thousands: one probe that a prefetch can load). Made only where the ids are in order, so
    // that every search finds what it found before; the first caller makes it, the others go
    // on without it until it is there.
    void index_by_two_bytes() const;
    // The offset of the entry at `position`, or why it cannot be read.
    std::expected<std::uint64_t, std::string> offset_at(std::uint32_t position) const;
    // The CRC-32 of the stored entry at `position` (its header and compressed data), as a
    // version 2 index records it; nothing for version 1, which records none.
    std::optional<std::uint32_t> crc_at(std::uint32_t position) const;
    // The ids the index holds that start with the first `hex_length` hex digits of `prefix`: how
    // many (at most `limit`), the first in `first`.
    std::size_t find_prefix(const git_oid& prefix, std::size_t hex_length, git_oid* first, std::size_t limit) const;
    // The id at `position` among the index's sorted ids (below object_count()).
    git_oid id_at_position(std::uint32_t position) const;
    // The index file's bytes, as mapped.
    std::string_view bytes() const { return {reinterpret_cast<const char*>(bytes_), static_cast<std::size_t>(size_)}; }
    // The pack's checksum, as the index records it: the pack it was made for ends with it.
    PackChecksum pack_checksum() const;
    std::uint32_t object_count() const { return objects_; }

private:
    PackIndex() = default;
    const unsigned char* id_at(std::uint64_t position) const;
    std::pair<std::uint64_t, std::uint64_t> bucket(unsigned char first) const;
    // Where a search for `id` starts: the positions [low, high) that may hold it and the range
    // of leading eight bytes [low_key, high_key] of the ids there.
    struct Range {
        std::uint64_t low, high, low_key, high_key;
    };
    Range range_of(const git_oid& id) const;
    struct TwoBytes {
        std::once_flag made;
        std::atomic<const std::uint32_t*> starts{nullptr};  // 65,537 positions once made
        std::unique_ptr<std::uint32_t[]> table;
    };
    const unsigned char* bytes_ = nullptr;
    std::uint64_t size_ = 0;
    bool v2_ = false;
    std::uint32_t objects_ = 0;
    std::uint64_t large_offsets_ = 0;
    std::unique_ptr<TwoBytes> two_bytes_ = std::make_unique<TwoBytes>();
};

// A file mapped read-only, unmapped with its last owner.
class Mapping {
public:
    Mapping() = default;
    Mapping(const unsigned char* bytes, std::uint64_t size) : bytes_(bytes), size_(size) {}
    Mapping(Mapping&& other) noexcept : bytes_(std::exchange(other.bytes_, nullptr)), size_(other.size_) {}
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
    const unsigned char* bytes() const { return bytes_; }
    std::uint64_t size() const { return size_; }
    // Gives the mapping up to the caller, who unmaps it.
    const unsigned char* release() { return std::exchange(bytes_, nullptr); }

private:
    const unsigned char* bytes_ = nullptr;
    std::uint64_t size_ = 0;
};

// A pack file opened for the index made for it: its header checked, its trailing checksum the
// one the index records, and mapped, so that its entry headers are read without a system call.
// A failure says what is wrong, naming the pack.
struct PackFile {
    shared_contracts::UniqueFd fd;
    Mapping map;
    std::uint64_t end = 0;  // where the entries end: the trailer's offset
    std::string name;       // "pack-<hex>.pack", for messages
};
std::expected<PackFile, OpenFailure> open_pack_file(const std::string& path, const PackIndex& index);

// Pack entry types, as git numbers them.
enum class PackEntryType { Commit = 1, Tree = 2, Blob = 3, Tag = 4, OffsetDelta = 6, RefDelta = 7 };

// An entry's header: its type in bits 4-6 of the first byte, its size in the low four bits and
// seven more bits from each byte that follows while the top bit is set; then, for a delta, its
// base (a distance back from this entry, or an id).
struct PackEntryHeader {
    PackEntryType type = PackEntryType::Blob;
    std::uint64_t size = 0;        // the inflated size (a delta's own size, for a delta)
    std::uint64_t data_at = 0;     // where the compressed data starts
    std::uint64_t base_offset = 0;  // for an offset delta
    git_oid base_id{};              // for a ref delta
};
// The header of the entry at `offset` of `pack`; a failure says what is wrong ("offset beyond end
// of packfile" where the offset is past its entries, as git says).
std::expected<PackEntryHeader, std::string> read_entry_header(const PackFile& pack, std::uint64_t offset);

}  // namespace git_logic::objects
