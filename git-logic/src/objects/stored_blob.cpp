#include "stored_blob.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "git_logic/objects/loose_objects.hpp"
#include "shared_contracts/unique_fd.hpp"

namespace git_logic::objects {

using shared_contracts::UniqueFd;

namespace {

constexpr std::size_t kIdLength = GIT_OID_RAWSZ;
constexpr std::uint64_t kFanoutBytes = 256 * 4;
constexpr std::uint64_t kIndexTrailerBytes = 2 * kIdLength;  // the pack's checksum, the index's own
constexpr std::uint64_t kPackHeaderBytes = 12;
constexpr int kPackedBlobType = 3;  // OBJ_BLOB; deltas are 6 (OFS_DELTA) and 7 (REF_DELTA)

bool read_at(int fd, void* into, std::size_t length, std::uint64_t offset) {
    auto* out = static_cast<char*>(into);
    while (length > 0) {
        const ssize_t got = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        length -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::optional<std::uint32_t> be32_at(int fd, std::uint64_t offset) {
    unsigned char bytes[4];
    if (!read_at(fd, bytes, sizeof bytes, offset)) return std::nullopt;
    return be32(bytes);
}

std::uint64_t file_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Where an index file says `id` starts in its pack, and the pack's checksum it records.
struct IndexHit {
    std::uint64_t offset = 0;
    std::array<unsigned char, kIdLength> pack_checksum{};
};

// The two forms of a pack index: version 2 (a magic number, then the fan-out table, the ids, their
// CRCs, 31-bit offsets and the 64-bit offsets they point into) and version 1 (the fan-out table,
// then an offset and an id per object). Any other form, or sizes that do not add up, is nothing.
std::optional<IndexHit> find_in_index(int fd, const git_oid& id) {
    const std::uint64_t size = file_size(fd);
    unsigned char head[8];
    if (size < 8 + kFanoutBytes + kIndexTrailerBytes || !read_at(fd, head, sizeof head, 0)) return std::nullopt;
    const bool v2 = std::memcmp(head, "\377tOc", 4) == 0;
    if (v2 && be32(head + 4) != 2) return std::nullopt;
    const std::uint64_t fanout_at = v2 ? 8 : 0;
    std::array<unsigned char, kFanoutBytes> fanout{};
    if (!read_at(fd, fanout.data(), fanout.size(), fanout_at)) return std::nullopt;
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        const std::uint32_t count = be32(fanout.data() + 4 * i);
        if (count < previous) return std::nullopt;
        previous = count;
    }
    const std::uint64_t objects = previous;
    const std::uint64_t tables_at = fanout_at + kFanoutBytes;
    std::uint64_t large_offsets = 0;
    if (v2) {
        const std::uint64_t fixed = tables_at + objects * (kIdLength + 8) + kIndexTrailerBytes;
        if (size < fixed || (size - fixed) % 8 != 0) return std::nullopt;
        large_offsets = (size - fixed) / 8;
    } else if (size != tables_at + objects * (kIdLength + 4) + kIndexTrailerBytes) {
        return std::nullopt;
    }
    const auto id_at = [&](std::uint64_t i) {
        return v2 ? tables_at + i * kIdLength : tables_at + i * (kIdLength + 4) + 4;
    };

    const unsigned char first = id.id[0];
    std::uint64_t low = first == 0 ? 0 : be32(fanout.data() + 4 * (first - 1));
    std::uint64_t high = be32(fanout.data() + 4 * first);
    std::optional<std::uint64_t> found;
    while (low < high && !found) {
        const std::uint64_t middle = low + (high - low) / 2;
        unsigned char name[kIdLength];
        if (!read_at(fd, name, sizeof name, id_at(middle))) return std::nullopt;
        const int order = std::memcmp(name, id.id, kIdLength);
        if (order == 0) found = middle;
        else if (order < 0) low = middle + 1;
        else high = middle;
    }
    if (!found) return std::nullopt;

    IndexHit hit;
    if (!read_at(fd, hit.pack_checksum.data(), kIdLength, size - kIndexTrailerBytes)) return std::nullopt;
    if (!v2) {
        const auto offset = be32_at(fd, tables_at + *found * (kIdLength + 4));
        if (!offset) return std::nullopt;
        hit.offset = *offset;
        return hit;
    }
    const std::uint64_t offsets_at = tables_at + objects * (kIdLength + 4);
    const auto offset = be32_at(fd, offsets_at + *found * 4);
    if (!offset) return std::nullopt;
    if ((*offset & 0x80000000U) == 0) {
        hit.offset = *offset;
        return hit;
    }
    const std::uint64_t large = *offset & 0x7fffffffU;
    unsigned char wide[8];
    if (large >= large_offsets || !read_at(fd, wide, sizeof wide, offsets_at + objects * 4 + large * 8))
        return std::nullopt;
    hit.offset = (std::uint64_t{be32(wide)} << 32) | be32(wide + 4);
    return hit;
}

// The zlib stream of a file from `next` up to `end` (a loose object's file, or a pack entry up to
// the pack's trailer), inflated a chunk at a time; it ends where the zlib stream ends.
class InflatingSource final : public BlobStream::Source {
public:
    InflatingSource(UniqueFd file, std::uint64_t next, std::uint64_t end)
        : file_(std::move(file)), next_(next), end_(end), input_(std::size_t{128} << 10) {}
    InflatingSource(const InflatingSource&) = delete;
    InflatingSource& operator=(const InflatingSource&) = delete;
    ~InflatingSource() override {
        if (started_) ::inflateEnd(&zlib_);
    }

    std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
        if (ended_ || buffer.empty()) return 0;
        if (!started_) {
            if (::inflateInit(&zlib_) != Z_OK) return std::unexpected(std::string("zlib could not start"));
            started_ = true;
        }
        zlib_.next_out = reinterpret_cast<Bytef*>(buffer.data());
        zlib_.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer.size(), 1U << 30));
        const uInt room = zlib_.avail_out;
        while (zlib_.avail_out > 0) {
            if (zlib_.avail_in == 0) {
                if (next_ >= end_) return std::unexpected(std::string("its compressed data is cut short"));
                const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), end_ - next_));
                if (!read_at(file_.get(), input_.data(), length, next_))
                    return std::unexpected(std::string("its file could not be read"));
                next_ += length;
                zlib_.next_in = reinterpret_cast<Bytef*>(input_.data());
                zlib_.avail_in = static_cast<uInt>(length);
            }
            const int rc = ::inflate(&zlib_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            if (rc == Z_BUF_ERROR && zlib_.avail_in == 0) continue;  // wants more input
            if (rc != Z_OK)
                return std::unexpected(fmt::format("its compressed data is damaged ({})",
                                                   zlib_.msg != nullptr ? zlib_.msg : "zlib error"));
        }
        return static_cast<std::size_t>(room - zlib_.avail_out);
    }

private:
    UniqueFd file_;
    std::uint64_t next_;
    std::uint64_t end_;
    std::vector<char> input_;
    z_stream zlib_{};
    bool started_ = false;
    bool ended_ = false;
};

// The entry at `offset` of the pack `path`, when it is a blob stored whole and the pack is the
// one the index was made for (its trailing checksum is the one the index records).
std::optional<StoredBlob> blob_entry(const std::string& path, const IndexHit& hit) {
    UniqueFd pack(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!pack) return std::nullopt;
    const std::uint64_t size = file_size(pack.get());
    unsigned char head[kPackHeaderBytes];
    if (size < kPackHeaderBytes + kIdLength || !read_at(pack.get(), head, sizeof head, 0)) return std::nullopt;
    if (std::memcmp(head, "PACK", 4) != 0 || (be32(head + 4) != 2 && be32(head + 4) != 3)) return std::nullopt;
    const std::uint64_t end = size - kIdLength;
    std::array<unsigned char, kIdLength> checksum{};
    if (!read_at(pack.get(), checksum.data(), checksum.size(), end) || checksum != hit.pack_checksum) return std::nullopt;
    if (hit.offset < kPackHeaderBytes || hit.offset >= end) return std::nullopt;

    // The entry's header: its type in bits 4-6 of the first byte, its size in the low four bits
    // and seven more bits from each byte that follows while the top bit is set.
    unsigned char header[16] = {};
    const std::size_t header_length = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof header, end - hit.offset));
    if (!read_at(pack.get(), header, header_length, hit.offset)) return std::nullopt;
    const int type = (header[0] >> 4) & 7;
    std::uint64_t declared = header[0] & 15;
    std::size_t used = 1;
    for (unsigned shift = 4; header[used - 1] & 0x80; shift += 7) {
        if (used >= header_length || shift > 57) return std::nullopt;
        declared |= std::uint64_t{header[used] & 0x7fU} << shift;
        ++used;
    }
    if (type != kPackedBlobType) return std::nullopt;
    return StoredBlob{declared, std::make_unique<InflatingSource>(std::move(pack), hit.offset + used, end)};
}

// A loose object's bytes after its header: what was inflated with the header first.
class LooseSource final : public BlobStream::Source {
public:
    LooseSource(std::unique_ptr<InflatingSource> inflated, std::string first)
        : inflated_(std::move(inflated)), first_(std::move(first)) {}

    std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
        if (taken_ == first_.size()) return inflated_->read(buffer);
        const std::size_t length = std::min(buffer.size(), first_.size() - taken_);
        std::memcpy(buffer.data(), first_.data() + taken_, length);
        taken_ += length;
        return length;
    }

private:
    std::unique_ptr<InflatingSource> inflated_;
    std::string first_;
    std::size_t taken_ = 0;
};

}  // namespace

std::optional<StoredBlob> open_loose_blob(const std::string& objects_folder, const git_oid& id) {
    UniqueFd file(::open(objects::loose_object_path(objects_folder, id).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    const std::uint64_t size = file_size(file.get());
    auto inflated = std::make_unique<InflatingSource>(std::move(file), 0, size);
    // The header, "blob <size>" and a NUL, then the content.
    constexpr std::size_t kHeaderLimit = 32;
    std::string head;
    std::optional<objects::LooseHeader> header;
    while (!header && head.size() < kHeaderLimit && head.find('\0') == std::string::npos) {
        char chunk[kHeaderLimit];
        const auto got = inflated->read(std::span<char>(chunk, kHeaderLimit - head.size()));
        if (!got || *got == 0) return std::nullopt;
        head.append(chunk, *got);
        header = objects::parse_loose_header(head);
    }
    if (!header || header->type != GIT_OBJECT_BLOB) return std::nullopt;
    return StoredBlob{header->size, std::make_unique<LooseSource>(std::move(inflated), head.substr(header->length))};
}

std::optional<StoredBlob> open_packed_blob(const std::string& objects_folder, const git_oid& id) {
    const std::string pack_folder = objects_folder + "/pack";
    DIR* folder = ::opendir(pack_folder.c_str());
    if (folder == nullptr) return std::nullopt;
    std::optional<StoredBlob> found;
    while (!found) {
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) break;
        const std::string_view name(entry->d_name);
        if (name.size() <= 4 || !name.ends_with(".idx")) continue;
        const std::string base = pack_folder + "/" + std::string(name.substr(0, name.size() - 4));
        const UniqueFd index(::open((base + ".idx").c_str(), O_RDONLY | O_CLOEXEC));
        if (!index) continue;
        if (const auto hit = find_in_index(index.get(), id)) found = blob_entry(base + ".pack", *hit);
    }
    ::closedir(folder);
    return found;
}

}  // namespace git_logic::objects
