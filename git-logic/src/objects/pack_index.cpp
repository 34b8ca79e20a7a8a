/*
 * Maps pack indexes and packs into memory and answers where an object's entry lies and what its
 * header says. PackIndex::open checks the file's size and fan-out table once, and the accessors
 * then compute addresses from those checked counts, mostly without testing positions again. A
 * lookup narrows the ids with range_of, searches them in position_of and turns the position into a
 * pack offset with offset_at, which read_entry_header can decode in a pack opened by
 * open_pack_file. The order of the ids is not checked on opening, so searches must end within
 * bounds whatever the order. The optional two-byte table is built at most once and shared between
 * threads through an atomic pointer.
 */
#include "pack_index.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "file_inflater.hpp"

namespace git_logic::objects {

namespace {

using shared_contracts::UniqueFd;

// 256 big-endian counts: the one at i says how many ids have a first byte of at most i.
constexpr std::uint64_t kFanoutBytes = 256 * 4;
constexpr std::uint64_t kIndexTrailerBytes = 2 * kIdLength;  // the pack's checksum, the index's own
constexpr std::uint64_t kPackHeaderBytes = 12;

// Built byte by byte, so neither alignment nor the host's byte order matters: 00 00 01 02 gives
// 258.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Must run right after the failed call; errno is copied first because the formatting may change
// it.
std::unexpected<OpenFailure> system_failure(std::string_view what, const std::string& name) {
    const int error = errno;
    return std::unexpected(OpenFailure{fmt::format("{} {} cannot be opened: {}", what, name, std::strerror(error)),
                                       transient_errno(error)});
}

// Maps `fd`, `size` bytes of it.
std::expected<Mapping, OpenFailure> map_file(int fd, std::uint64_t size, std::string_view what, const std::string& name) {
    // The mapping outlives the descriptor, so a caller may close `fd` once this returns.
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return system_failure(what, name);
    return Mapping(static_cast<const unsigned char*>(mapped), size);
}

}  // namespace

// Shortages and interruptions that may pass, as opposed to a file that is itself wrong; the result
// travels in OpenFailure, where refusals of content carry false.
bool transient_errno(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN || error == EINTR; }

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        if (bytes_ != nullptr) ::munmap(const_cast<unsigned char*>(bytes_), static_cast<std::size_t>(size_));
        // A null pointer marks the source as empty, so its destructor unmaps nothing; its stale
        // size does no harm.
        bytes_ = std::exchange(other.bytes_, nullptr);
        size_ = other.size_;
    }
    return *this;
}

Mapping::~Mapping() {
    if (bytes_ != nullptr) ::munmap(const_cast<unsigned char*>(bytes_), static_cast<std::size_t>(size_));
}

std::expected<PackIndex, OpenFailure> PackIndex::open(const std::string& path) {
    const std::string name = base_name(path);
    const auto refused = [&](std::string_view why) {
        return std::unexpected(OpenFailure{fmt::format("the pack index {} is refused: {}", name, why), false});
    };
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return system_failure("the pack index", name);
    const std::uint64_t size = regular_file_size(file.get());
    // Makes the signature and the whole fan-out readable before they are looked at. With 20-byte
    // ids the minimum is 8 + 1024 + 40 = 1072 bytes.
    if (size < 8 + kFanoutBytes + kIndexTrailerBytes) return refused(fmt::format("it is cut short ({} bytes)", size));
    auto mapped = map_file(file.get(), size, "the pack index", name);
    if (!mapped) return std::unexpected(mapped.error());
    PackIndex index;
    index.size_ = size;
    // From here on, each refusal below unmaps the file through the destructor of `index`.
    index.bytes_ = mapped->release();  // the index unmaps it
    const unsigned char* bytes = index.bytes_;
    // A version 1 index has no signature and starts directly with its fan-out table.
    index.v2_ = std::memcmp(bytes, "\377tOc", 4) == 0;
    if (index.v2_ && be32(bytes + 4) != 2) return refused(fmt::format("it is of version {}, not 2", be32(bytes + 4)));
    const unsigned char* fanout = bytes + (index.v2_ ? 8 : 0);
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        const std::uint32_t count = be32(fanout + 4 * i);
        // Rising counts guarantee that each bucket has low <= high and ends within the object
        // count, which the searches rely on for staying inside the mapping.
        if (count < previous) return refused("its fan-out table is not in order");
        previous = count;
    }
    index.objects_ = previous;
    const std::uint64_t objects = previous;
    const std::uint64_t tables_at = (index.v2_ ? 8 : 0) + kFanoutBytes;
    if (index.v2_) {
        // Per object, version 2 holds an id, a CRC and a 4-byte offset; what remains must be whole
        // 8-byte offsets, at most one an object. Ten objects need 8 + 1024 + 280 + 40 = 1352
        // bytes, so a file of 1368 has two large offsets.
        const std::uint64_t fixed = tables_at + objects * (kIdLength + 8) + kIndexTrailerBytes;
        if (size < fixed || (size - fixed) % 8 != 0 || (size - fixed) / 8 > objects)
            return refused(fmt::format("its {} bytes do not add up for the {} objects it lists", size, objects));
        index.large_offsets_ = (size - fixed) / 8;
    } else if (size != tables_at + objects * (kIdLength + 4) + kIndexTrailerBytes) {
        return refused(fmt::format("its {} bytes do not add up for the {} objects it lists", size, objects));
    }
    return index;
}

// The once-flag and the atomic pointer cannot be moved, so they live behind a pointer that changes
// hands. The source gets a fresh one, and its null mapping leaves it fit only for destruction or
// assignment.
PackIndex::PackIndex(PackIndex&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), size_(other.size_), v2_(other.v2_), objects_(other.objects_),
      large_offsets_(other.large_offsets_), two_bytes_(std::exchange(other.two_bytes_, std::make_unique<TwoBytes>())) {}

PackIndex& PackIndex::operator=(PackIndex&& other) noexcept {
    if (this != &other) {
        if (bytes_ != nullptr) ::munmap(const_cast<unsigned char*>(bytes_), static_cast<std::size_t>(size_));
        bytes_ = std::exchange(other.bytes_, nullptr);
        size_ = other.size_;
        v2_ = other.v2_;
        objects_ = other.objects_;
        large_offsets_ = other.large_offsets_;
        // The table built for the old mapping goes to `other` and is freed with it; it must not
        // serve the new ids.
        two_bytes_.swap(other.two_bytes_);
    }
    return *this;
}

PackIndex::~PackIndex() {
    if (bytes_ != nullptr) ::munmap(const_cast<unsigned char*>(bytes_), static_cast<std::size_t>(size_));
}

PackChecksum PackIndex::pack_checksum() const {
    PackChecksum checksum{};
    std::memcpy(checksum.data(), bytes_ + size_ - kIndexTrailerBytes, kIdLength);
    return checksum;
}

// Version 2 keeps the ids side by side; version 1 puts a 4-byte offset before each. Position 3 is
// at byte 1092 in version 2 and 1100 in version 1. The caller keeps `position` below the object
// count.
const unsigned char* PackIndex::id_at(std::uint64_t position) const {
    const std::uint64_t tables_at = (v2_ ? 8 : 0) + kFanoutBytes;
    return bytes_ + (v2_ ? tables_at + position * kIdLength : tables_at + position * (kIdLength + 4) + 4);
}

// The positions [low, high) of the ids starting with the byte `first`.
std::pair<std::uint64_t, std::uint64_t> PackIndex::bucket(unsigned char first) const {
    const unsigned char* fanout = bytes_ + (v2_ ? 8 : 0);
    // With counts 3 and 5 for the bytes 0 and 1, the byte 1 has the positions [3, 5); the byte 0
    // has no count before it and starts at 0.
    return {first == 0 ? 0 : be32(fanout + 4 * (first - 1)), be32(fanout + 4 * first)};
}

namespace {

// The first eight bytes of an id as a number that orders as the bytes do.
std::uint64_t leading_bytes(const unsigned char* id) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | id[i];
    return value;
}

}  // namespace

// Also gives the lowest and highest leading eight bytes an id in the range can have, which the
// interpolation scales by.
PackIndex::Range PackIndex::range_of(const git_oid& id) const {
    // The acquire pairs with the release in index_by_two_bytes, so a thread that sees the pointer
    // sees the filled table.
    if (const std::uint32_t* starts = two_bytes_->starts.load(std::memory_order_acquire)) {
        // An id starting ab cd uses entries 0xabcd and 0xabce, and its keys run from
        // 0xabcd000000000000 to 0xabcdffffffffffff.
        const unsigned both = unsigned{id.id[0]} << 8 | id.id[1];
        const std::uint64_t low_key = std::uint64_t{both} << 48;
        return {starts[both], starts[both + 1], low_key, low_key | ((std::uint64_t{1} << 48) - 1)};
    }
    const auto [low, high] = bucket(id.id[0]);
    const std::uint64_t low_key = std::uint64_t{id.id[0]} << 56;
    return {low, high, low_key, low_key | ((std::uint64_t{1} << 56) - 1)};
}

void PackIndex::index_by_two_bytes() const {
    TwoBytes& two = *two_bytes_;
    // An early return counts as done: an index with unordered ids is not scanned again, and its
    // searches stay with the fan-out table. Only an exception, such as a failed allocation, lets a
    // later call try again.
    std::call_once(two.made, [&] {
        // One entry more than there are two-byte values, so that the range of 0xffff has an end to
        // read.
        auto table = std::make_unique<std::uint32_t[]>(65537);
        // One pass: the ids must be in strictly increasing order (else searches from the table
        // could part from searches from the fan-out table, and it is not made).
        const unsigned char* previous = nullptr;
        std::uint32_t next_start = 0;  // the first two-byte value whose start is not yet known
        for (std::uint32_t position = 0; position < objects_; ++position) {
            const unsigned char* at = id_at(position);
            if (previous != nullptr && std::memcmp(previous, at, kIdLength) >= 0) return;
            previous = at;
            // Values that no id has get the next id's position and so an empty range. With two ids
            // starting 0001 and 0003, entries 0 and 1 are 0, entries 2 and 3 are 1, and the rest
            // are 2.
            const unsigned both = unsigned{at[0]} << 8 | at[1];
            while (next_start <= both) table[next_start++] = position;
        }
        while (next_start <= 65536) table[next_start++] = objects_;
        // The fan-out table must say the same of the first bytes.
        for (unsigned first = 0; first < 256; ++first) {
            const auto [low, high] = bucket(static_cast<unsigned char>(first));
            if (table[first << 8] != low || table[(first + 1) << 8] != high) return;
        }
        // The owner is set before the pointer is published, and the table is not changed
        // afterwards, so readers need no lock.
        two.table = std::move(table);
        two.starts.store(two.table.get(), std::memory_order_release);
    });
}

std::optional<std::uint32_t> PackIndex::position_of(const git_oid& id) const {
    auto [low, high, low_key, high_key] = range_of(id);
    // The comparisons take the leading eight bytes in registers; the rest only where they tie.
    const std::uint64_t wanted = leading_bytes(id.id);
    const auto order_at = [&](std::uint64_t position) {
        const unsigned char* at = id_at(position);
        const std::uint64_t here = leading_bytes(at);
        return here != wanted ? (here < wanted ? -1 : 1) : std::memcmp(at + 8, id.id + 8, kIdLength - 8);
    };
    // Ids are spread evenly: a few probes where the id's leading bytes say it should sit (an
    // interpolation search) narrow a large bucket to a few cache lines; then a binary search.
    // Each probe narrows only as far as its comparison shows and stays inside the bucket, and
    // they are few whatever the ids are: an index whose ids are not in order costs no more.
    for (int probes = 0; probes < 6 && high > low && high - low > 16; ++probes) {
        // `wanted` must lie between the keys, or the unsigned subtraction below would wrap.
        // range_of starts it so, and each probe moves a key only to a value on its own side of
        // `wanted`.
        if (wanted < low_key || wanted > high_key) break;
        // The product of key distance and range length can pass 64 bits, hence the wider type.
        // Adding one keeps the divisor above zero when both keys are equal.
        const auto width = static_cast<unsigned __int128>(high_key - low_key) + 1;
        // With low 1000, high 1256 and `wanted` a quarter of the way through the keys, the probe
        // is 1064.
        auto probe = low + static_cast<std::uint64_t>(static_cast<unsigned __int128>(wanted - low_key) * (high - low) / width);
        if (probe >= high) probe = high - 1;
        const int order = order_at(probe);
        if (order == 0) return static_cast<std::uint32_t>(probe);
        // The key moves together with its bound; a key left behind would make the next estimate
        // scale over the wrong span.
        if (order < 0) {
            low = probe + 1;
            low_key = leading_bytes(id_at(probe));
        } else {
            high = probe;
            high_key = leading_bytes(id_at(probe));
        }
    }
    // The range is half open and shrinks at every step, so this ends even on unordered ids, though
    // it may then miss one that is present.
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        const int order = order_at(middle);
        if (order < 0) {
            low = middle + 1;
        } else if (order > 0) {
            high = middle;
        } else {
            return static_cast<std::uint32_t>(middle);
        }
    }
    return std::nullopt;
}

// The result is a guess at the position and not a match; the object count, which is no valid
// position, stands for an empty range.
std::uint32_t PackIndex::prefetch(const git_oid& id) const {
    const auto [low, high, low_key, high_key] = range_of(id);
    if (high <= low) return objects_;
    // The first probe of position_of's interpolation, and the offset beside it.
    const auto width = static_cast<unsigned __int128>(high_key - low_key) + 1;
    std::uint64_t probe =
        low + static_cast<std::uint64_t>(static_cast<unsigned __int128>(leading_bytes(id.id) - low_key) * (high - low) / width);
    if (probe >= high) probe = high - 1;
    __builtin_prefetch(id_at(probe));
    // The 4-byte offsets follow all ids and CRCs, in memory far from the id; in version 1 the
    // offset sits right beside its id.
    if (v2_) __builtin_prefetch(bytes_ + (8 + kFanoutBytes) + std::uint64_t{objects_} * (kIdLength + 4) + probe * 4);
    return static_cast<std::uint32_t>(probe);
}

git_oid PackIndex::id_at_position(std::uint32_t position) const {
    git_oid id{};
    std::memcpy(id.id, id_at(position), kIdLength);
    return id;
}

// Version 1 records no CRCs. With ten objects they start at 1032 + 200 = 1232, so position 3 is
// read at 1244.
std::optional<std::uint32_t> PackIndex::crc_at(std::uint32_t position) const {
    if (!v2_ || position >= objects_) return std::nullopt;
    const std::uint64_t crcs_at = 8 + kFanoutBytes + std::uint64_t{objects_} * kIdLength;
    return be32(bytes_ + crcs_at + std::uint64_t{position} * 4);
}

// Unlike crc_at, this does not test `position`: it must come from a search or be known to be below
// the object count.
std::expected<std::uint64_t, std::string> PackIndex::offset_at(std::uint32_t position) const {
    const std::uint64_t tables_at = (v2_ ? 8 : 0) + kFanoutBytes;
    if (!v2_) return std::uint64_t{be32(bytes_ + tables_at + std::uint64_t{position} * (kIdLength + 4))};
    const std::uint64_t offsets_at = tables_at + std::uint64_t{objects_} * (kIdLength + 4);
    const std::uint32_t offset = be32(bytes_ + offsets_at + std::uint64_t{position} * 4);
    // A clear top bit means the other 31 bits are the offset itself; 0x80000002 instead names
    // entry 2 of the 64-bit table.
    if ((offset & 0x80000000U) == 0) return std::uint64_t{offset};
    const std::uint64_t large = offset & 0x7fffffffU;
    // The entry number comes from the file and was not checked on opening; unchecked, it could
    // lead past the table.
    if (large >= large_offsets_)
        return std::unexpected(fmt::format("its index names 64-bit offset {} of the {} it holds", large, large_offsets_));
    // With ten objects the 4-byte offsets start at 1272 and the 64-bit ones at 1312, so large
    // entry 1 is at 1320.
    const unsigned char* wide = bytes_ + offsets_at + std::uint64_t{objects_} * 4 + large * 8;
    return (std::uint64_t{be32(wide)} << 32) | be32(wide + 4);
}

// The outer optional is empty when the id is not listed; the inner error means it is listed but
// its offset cannot be used.
std::optional<std::expected<std::uint64_t, std::string>> PackIndex::find(const git_oid& id) const {
    const auto position = position_of(id);
    if (!position) return std::nullopt;
    return offset_at(*position);
}

std::size_t PackIndex::find_prefix(const git_oid& prefix, std::size_t hex_length, git_oid* first,
                                   std::size_t limit) const {
    const auto matches = [&](const unsigned char* id) {
        for (std::size_t i = 0; i < hex_length; ++i) {
            // Two digits share a byte, the even-numbered one in its high half.
            const unsigned shift = (i % 2 == 0) ? 4 : 0;
            if (((id[i / 2] >> shift) & 15) != ((prefix.id[i / 2] >> shift) & 15)) return false;
        }
        return true;
    };
    // The ids are sorted: the matches are together, from the first id not below the prefix.
    auto [low, high] = hex_length >= 2 ? bucket(prefix.id[0]) : std::pair<std::uint64_t, std::uint64_t>{0, objects_};
    // The search below moves `high`, so the end of the bucket is kept for the scan after it.
    const std::uint64_t end = high;
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        // The whole id is compared, so the digits of `prefix` past `hex_length` must be zero: abc
        // has to be the bytes ab c0 00 and so on, or matches sorting lower would be skipped.
        if (std::memcmp(id_at(middle), prefix.id, kIdLength) < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    std::size_t found = 0;
    // Stops at the first id that does not match or at `limit`; a limit of 2 is enough to tell a
    // unique prefix from an ambiguous one.
    for (std::uint64_t at = low; at < end && found < limit && matches(id_at(at)); ++at) {
        if (found == 0) std::memcpy(first->id, id_at(at), kIdLength);
        ++found;
    }
    return found;
}

std::expected<PackFile, OpenFailure> open_pack_file(const std::string& path, const PackIndex& index) {
    PackFile pack;
    pack.name = base_name(path);
    const auto refused = [&](std::string why) { return std::unexpected(OpenFailure{std::move(why), false}); };
    pack.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!pack.fd) {
        // A missing pack is a lasting refusal and not a transient failure, so it is told apart
        // before system_failure judges errno.
        if (errno == ENOENT) return refused(fmt::format("the pack {} is missing beside its index", pack.name));
        return system_failure("the pack", pack.name);
    }
    const std::uint64_t size = regular_file_size(pack.fd.get());
    if (size < kPackHeaderBytes + kIdLength) return refused(fmt::format("the pack {} is cut short ({} bytes)", pack.name, size));
    auto mapped = map_file(pack.fd.get(), size, "the pack", pack.name);
    if (!mapped) return std::unexpected(mapped.error());
    pack.map = std::move(*mapped);
    const unsigned char* head = pack.map.bytes();
    if (std::memcmp(head, "PACK", 4) != 0 || (be32(head + 4) != 2 && be32(head + 4) != 3))
        return refused(fmt::format("the pack {} is not a pack of a known version", pack.name));
    // Entries end where the trailing checksum starts; later bounds are taken from here and not
    // from the file size.
    pack.end = size - kIdLength;
    PackChecksum checksum{};
    std::memcpy(checksum.data(), head + pack.end, checksum.size());
    // Only the two recorded checksums are compared; the pack's content is not hashed here, so this
    // pairs the files without proving the bytes between intact.
    if (checksum != index.pack_checksum())
        return refused(fmt::format("the pack {} does not end with the checksum its index records (truncated pack?)", pack.name));
    if (be32(head + 8) != index.object_count())
        return refused(fmt::format("the pack {} holds {} objects and its index {}", pack.name, be32(head + 8),
                                   index.object_count()));
    return pack;
}

std::expected<PackEntryHeader, std::string> read_entry_header(const PackFile& pack, std::uint64_t offset) {
    if (offset < kPackHeaderBytes || offset >= pack.end)
        return std::unexpected(fmt::format("offset {} beyond end of packfile {}", offset, pack.name));
    // Enough for the longest header: nine size bytes and a 20-byte base id make 29. Near the end
    // of the pack fewer are taken, and `length` guards each further byte.
    unsigned char bytes[16 + kIdLength] = {};
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof bytes, pack.end - offset));
    if (pack.map.bytes() != nullptr)
        std::memcpy(bytes, pack.map.bytes() + offset, length);
    else if (!read_at(pack.fd.get(), bytes, length, offset))
        return std::unexpected(fmt::format("the pack {} could not be read at offset {}", pack.name, offset));
    const auto cut = [&] { return std::unexpected(fmt::format("the entry at offset {} of {} is cut short", offset, pack.name)); };
    PackEntryHeader header;
    const int type = (bytes[0] >> 4) & 7;
    if (type == 0 || type == 5)
        return std::unexpected(fmt::format("the entry at offset {} of {} has unknown type {}", offset, pack.name, type));
    header.type = static_cast<PackEntryType>(type);
    header.size = bytes[0] & 15;
    std::size_t used = 1;
    // The first byte gives four bits of the size and each further one seven, lowest first. 0x95
    // 0x0a is type 1 with size 5 + (10 << 4) = 165.
    for (unsigned shift = 4; bytes[used - 1] & 0x80; shift += 7) {
        if (used >= length) return cut();
        // The shifts run 4, 11, up to 53; the next, 60, would push bits out of the 64-bit size.
        if (shift > 57)
            return std::unexpected(fmt::format("the entry at offset {} of {} declares an impossible size", offset, pack.name));
        header.size |= std::uint64_t{bytes[used] & 0x7fU} << shift;
        ++used;
    }
    if (header.type == PackEntryType::OffsetDelta) {
        // git's form: seven bits a byte, each continuation adding one before the shift.
        if (used >= length) return cut();
        std::uint64_t distance = bytes[used] & 0x7fU;
        while (bytes[used++] & 0x80) {
            // The limit keeps the next shift by seven within 64 bits.
            if (used >= length || distance > (std::uint64_t{1} << 56)) return cut();
            // The added one gives each length its own range: one byte covers 0 to 127, and 0x80
            // 0x00 means 128.
            distance = ((distance + 1) << 7) | (bytes[used] & 0x7fU);
        }
        // A base must start before its delta. Zero would make the entry its own base, and a larger
        // distance would wrap the subtraction; at offset 500 a distance of 120 gives 380.
        if (distance == 0 || distance >= offset)
            return std::unexpected(fmt::format("the delta at offset {} of {} has its base out of bounds", offset, pack.name));
        header.base_offset = offset - distance;
    } else if (header.type == PackEntryType::RefDelta) {
        if (used + kIdLength > length) return cut();
        std::memcpy(header.base_id.id, bytes + used, kIdLength);
        used += kIdLength;
    }
    // The compressed data starts right after the header, at most at `pack.end`; `header.size` is
    // its length once inflated.
    header.data_at = offset + used;
    return header;
}

}  // namespace git_logic::objects
