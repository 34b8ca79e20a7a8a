/*
 * Takes a pack as a byte stream cut at arbitrary points, and parses, hashes and spools it in one
 * pass. A small state machine drives append: the header, then entry header and entry data in turn,
 * then the trailer. Each step reports how many bytes it used, and append hashes, counts and writes
 * exactly those. A step that runs out of input keeps its progress in members and goes on in the
 * next call. Once the last byte is in, commit checks the trailer and passes the collected entries
 * on to delta resolution and index writing.
 */
#include "received_pack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace git_logic::objects {

namespace {

constexpr std::size_t kFlushBytes = std::size_t{1} << 20;
constexpr std::size_t kInflateChunk = std::size_t{64} << 10;
// The longest entry header: the type and a 64-bit size, then a base offset or id.
constexpr std::size_t kLongestEntryHeader = 10 + 20;

int refused(const std::string& what) {
    git_error_set_str(GIT_ERROR_INDEXER, ("the received pack is damaged: " + what).c_str());
    return -1;
}

// Reads errno, so it must run before any other call that could change it.
int failed_io(const std::string& what, const std::string& folder) {
    git_error_set_str(GIT_ERROR_OS, fmt::format("cannot {} in {}: {}", what, folder, std::strerror(errno)).c_str());
    return -1;
}

// One write may take only part of the bytes, so the rest is offered again. A call that takes
// nothing counts as a failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string random_suffix() {
    std::random_device device;
    return fmt::format("{:08x}{:08x}", device(), device());
}

// Reads big-endian whatever the host's order: 00 00 01 02 gives 258. The unsigned view matters
// because a plain char of 0x80 or more may be negative and would spread its sign bits over the
// result.
std::uint32_t be32_at(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

const char* type_name(int type) {
    switch (type) {
    case GIT_OBJECT_COMMIT: return "commit";
    case GIT_OBJECT_TREE: return "tree";
    case GIT_OBJECT_BLOB: return "blob";
    case GIT_OBJECT_TAG: return "tag";
    default: return "";
    }
}

}  // namespace

// The NUL is part of the hashed bytes: a blob of 12 bytes gives "blob 12" and a NUL, 8 bytes in
// all. It has to go into the hash before the content.
std::string object_header(int type, std::uint64_t size) {
    std::string out = fmt::format("{} {}", type_name(type), size);
    out.push_back('\0');
    return out;
}

ReceivedPack::ReceivedPack(std::string pack_folder, Progress progress)
    : folder_(std::move(pack_folder)), progress_(std::move(progress)) {}

// A pack that was not put in place is deleted here, including one that needs bases from outside,
// so another indexer must read the spooled bytes while this object lives.
ReceivedPack::~ReceivedPack() {
    if (zs_open_) inflateEnd(&zs_);
    fd_ = shared_contracts::UniqueFd();
    if (!temporary_.empty() && !committed_) ::unlink(temporary_.c_str());
}

// Turns a positive answer into GIT_EUSER, which is negative, so the result is never above zero.
// The delta pass relies on that: there a positive code means a missing base, not a stop.
int ReceivedPack::tell(const git_indexer_progress& stats) {
    if (!progress_) return 0;
    const int rc = progress_(stats);
    if (rc > 0) {
        git_error_set_str(GIT_ERROR_CALLBACK, "the transfer's progress stopped the pack's indexing");
        return GIT_EUSER;
    }
    return rc;
}

// The file lags behind offset_ by whatever is still buffered, so anything that reads the file back
// has to flush first.
int ReceivedPack::write_out(std::string_view bytes) {
    buffer_.append(bytes);
    return buffer_.size() >= kFlushBytes ? flush() : 0;
}

int ReceivedPack::flush() {
    if (buffer_.empty()) return 0;
    if (!write_all(fd_.get(), buffer_)) return failed_io("write the received pack", folder_);
    buffer_.clear();
    return 0;
}

int ReceivedPack::append(std::string_view bytes, git_indexer_progress& stats) {
    // The file is made on the first call only. Its mode is read-only for later opens, while this
    // descriptor keeps its write access.
    if (!fd_ && phase_ == Phase::Header && temporary_.empty()) {
        temporary_ = folder_ + "/tmp_pack_" + random_suffix();
        fd_ = shared_contracts::UniqueFd(
            ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444));
        if (!fd_) {
            // Forgetting the name keeps the destructor from unlinking a file that this object did
            // not create.
            temporary_.clear();
            return failed_io("create a pack", folder_);
        }
    }
    while (!bytes.empty() && phase_ != Phase::Done) {
        int rc = 0;
        // The step may move phase_ on, but the bytes it took belong to the phase it started in, so
        // the old value decides how they are hashed.
        const Phase phase = phase_;
        std::size_t taken = 0;
        switch (phase) {
        case Phase::Header: taken = take_header(bytes, rc); break;
        case Phase::EntryHeader: taken = take_entry_header(bytes, rc); break;
        case Phase::EntryData: taken = take_entry_data(bytes, rc); break;
        case Phase::Trailer: taken = take_trailer(bytes); break;
        case Phase::Done: break;
        }
        const std::string_view piece = bytes.substr(0, taken);
        // The trailer is the checksum of all bytes before it, so it stays out of the hash but is
        // still written to the file.
        if (phase != Phase::Trailer) pack_hash_.update(piece);
        if (phase == Phase::EntryHeader || phase == Phase::EntryData)
            entries_.back().crc = static_cast<std::uint32_t>(
                crc32(entries_.back().crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
        // Moves only after the step has run, so a step sees offset_ as the position of its first
        // byte. Entry offsets depend on this.
        offset_ += taken;
        if (const int wrc = write_out(piece); wrc < 0) return wrc;
        bytes.remove_prefix(taken);
        if (rc != 0) return rc;
        // The object count is known only when the header is complete, which may take several
        // calls.
        if (phase == Phase::Header && phase_ != Phase::Header) {
            // As libgit2's indexer counts: the claim, then each object as it is read and indexed.
            stats.total_objects = total_;
            stats.indexed_objects = stats.received_objects = stats.local_objects = 0;
            stats.total_deltas = stats.indexed_deltas = 0;
            if (const int prc = tell(stats); prc != 0) return prc;
        }
        if (phase == Phase::EntryData && phase_ != Phase::EntryData)
            if (const int prc = entry_done(stats); prc != 0) return prc;
    }
    return 0;
}

// Gathers the 12 header bytes in pending_ across calls: the magic, the version and the object
// count, 4 bytes each.
std::size_t ReceivedPack::take_header(std::string_view bytes, int& rc) {
    const std::size_t want = 12 - pending_.size();
    const std::size_t taken = std::min(want, bytes.size());
    pending_.append(bytes.substr(0, taken));
    if (pending_.size() < 12) return taken;
    const std::uint32_t version = be32_at(pending_.data() + 4);
    if (pending_.compare(0, 4, "PACK") != 0 || (version != 2 && version != 3)) {
        rc = refused("it does not start with a pack header of version 2 or 3");
        return taken;
    }
    total_ = be32_at(pending_.data() + 8);
    pending_.clear();
    // An empty pack has no entries, so its trailer follows the header directly.
    phase_ = total_ == 0 ? Phase::Trailer : Phase::EntryHeader;
    return taken;
}

// Parses from the first byte again each time more input comes, which keeps the parser free of
// state for headers cut in the middle. Nothing is stored in the entry's size or type until the
// whole header is there.
std::size_t ReceivedPack::take_entry_header(std::string_view bytes, int& rc) {
    if (pending_.empty()) {
        Entry entry;
        entry.offset = offset_;
        entry.crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
        entries_.push_back(entry);
    }
    // Up to 30 bytes are copied in, usually more than the header needs. The return value counts
    // only the new bytes that belong to the header: with 1 byte held and a header of 2, it is 1,
    // and the rest stays in the input as deflated data.
    const std::size_t had = pending_.size();
    pending_.append(bytes.substr(0, kLongestEntryHeader - had));
    const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
    const std::size_t n = pending_.size();
    Entry& entry = entries_.back();
    // Keeps all new bytes in pending_ for the next call. With the longest possible header already
    // held, more input cannot help, so the entry is refused.
    const auto need_more = [&]() -> std::size_t {
        if (n >= kLongestEntryHeader) rc = refused(fmt::format("the header of the entry at {} does not end", entry.offset));
        return n - had;
    };
    std::size_t i = 0;
    unsigned c = p[i++];
    // The first byte holds the type in bits 4 to 6 and the low 4 bits of the size; later bytes add
    // 7 bits each. For 95 0a in hex the type is 1 and the size 5 + (10 << 4) = 165.
    const int type = static_cast<int>((c >> 4) & 7);
    std::uint64_t size = c & 15;
    unsigned shift = 4;
    while (c & 0x80) {
        if (i >= n) return need_more();
        if (shift > 60) {
            rc = refused(fmt::format("the size of the entry at {} does not fit in 64 bits", entry.offset));
            return n - had;
        }
        c = p[i++];
        size += static_cast<std::uint64_t>(c & 0x7f) << shift;
        shift += 7;
    }
    if (type == GIT_OBJECT_OFS_DELTA) {
        if (i >= n) return need_more();
        c = p[i++];
        // Unlike the size, this number has its high bits first, and 1 is added at each further
        // byte so that no distance has two encodings: 81 00 in hex gives (1 + 1) << 7 = 256.
        std::uint64_t distance = c & 127;
        while (c & 128) {
            if (i >= n) return need_more();
            if (distance >> 56) {
                rc = refused(fmt::format("the base offset of the entry at {} does not fit in 64 bits", entry.offset));
                return n - had;
            }
            c = p[i++];
            distance = ((distance + 1) << 7) + (c & 127);
        }
        // Zero would make the entry its own base, and a distance above the offset would wrap
        // around in the subtraction below.
        if (distance == 0 || distance > entry.offset) {
            rc = refused(fmt::format("the entry at {} names a base before the pack", entry.offset));
            return n - had;
        }
        entry.base = entry.offset - distance;
    } else if (type == GIT_OBJECT_REF_DELTA) {
        if (n - i < GIT_OID_RAWSZ) return need_more();
        git_oid base;
        std::memcpy(base.id, p + i, GIT_OID_RAWSZ);
        i += GIT_OID_RAWSZ;
        entry.base = ref_bases_.size();
        // The unknown types refused below are 0 and 5.
        ref_bases_.push_back(base);
    } else if (type < GIT_OBJECT_COMMIT || type > GIT_OBJECT_TAG) {
        rc = refused(fmt::format("the entry at {} has the unknown type {}", entry.offset, type));
        return n - had;
    }
    entry.type = static_cast<std::uint8_t>(type);
    entry.size = size;
    entry.data_offset = entry.offset + i;
    pending_.clear();
    // Start inflating.
    if (!zs_open_) {
        if (inflateInit(&zs_) != Z_OK) {
            rc = refused("zlib cannot be set up");
            return i - had;
        }
        zs_open_ = true;
    } else {
        inflateReset(&zs_);
    }
    inflated_ = 0;
    object_hash_.reset();
    // Only whole objects are hashed while they stream in. A delta's id depends on its base, so
    // object_hash_ stays empty and its data is inflated just to find its end.
    if (type <= GIT_OBJECT_TAG) {
        entry.object_type = entry.type;
        object_hash_.emplace();
        object_hash_->update(object_header(type, size));
    }
    phase_ = Phase::EntryData;
    return i - had;
}

// The deflated length is not stored in the pack, so inflating is the only way to learn where the
// next entry starts. The output buffer is reused each round; its bytes are hashed or dropped.
std::size_t ReceivedPack::take_entry_data(std::string_view bytes, int& rc) {
    Entry& entry = entries_.back();
    if (inflate_out_.size() != kInflateChunk) inflate_out_.resize(kInflateChunk);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    // The cap keeps the length within zlib's 32-bit counter; append loops for the rest.
    zs_.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const uInt given = zs_.avail_in;
    for (;;) {
        zs_.next_out = reinterpret_cast<Bytef*>(inflate_out_.data());
        zs_.avail_out = static_cast<uInt>(inflate_out_.size());
        const int z = inflate(&zs_, Z_NO_FLUSH);
        const std::size_t produced = inflate_out_.size() - zs_.avail_out;
        inflated_ += produced;
        // Checked on every round, so a stream that goes on past its stated size is stopped within
        // one output buffer.
        if (inflated_ > entry.size) {
            rc = refused(fmt::format("the entry at {} inflates past the size its header gives", entry.offset));
            break;
        }
        if (object_hash_ && produced != 0) object_hash_->update(std::string_view(inflate_out_.data(), produced));
        if (z == Z_STREAM_END) {
            if (inflated_ != entry.size)
                rc = refused(fmt::format("the entry at {} inflates short of the size its header gives", entry.offset));
            else
                phase_ = entries_.size() == total_ ? Phase::Trailer : Phase::EntryHeader;
            break;
        }
        if (z != Z_OK && z != Z_BUF_ERROR) {
            rc = refused(fmt::format("the data of the entry at {} does not inflate", entry.offset));
            break;
        }
        // A full output buffer may mean that zlib still holds more output, so the loop ends only
        // when the input is used up and there was room to spare.
        if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
    }
    // zlib leaves what follows the end of the stream unread, so this count ends exactly at the
    // next entry or the trailer.
    return given - zs_.avail_in;
}

// Runs once per entry, after its last byte was spooled. Whole objects count as indexed here,
// deltas only as received.
int ReceivedPack::entry_done(git_indexer_progress& stats) {
    Entry& entry = entries_.back();
    if (object_hash_) {
        const auto digest = object_hash_->finish();
        std::memcpy(entry.id.id, digest.data(), GIT_OID_RAWSZ);
        entry.known = true;
        object_hash_.reset();
        ++stats.indexed_objects;
    }
    ++stats.received_objects;
    return tell(stats);
}

std::size_t ReceivedPack::take_trailer(std::string_view bytes) {
    const std::size_t taken = std::min(bytes.size(), 20 - trailer_.size());
    trailer_.append(bytes.substr(0, taken));
    if (trailer_.size() == 20) phase_ = Phase::Done;
    return taken;
}

// The order matters: the checksum is compared before any delta is resolved, and nothing gets its
// final name until both have succeeded.
int ReceivedPack::commit(git_indexer_progress& stats, Outcome& outcome) {
    outcome = Outcome::Indexed;
    if (phase_ == Phase::Header && temporary_.empty()) {
        git_error_set_str(GIT_ERROR_INDEXER, "the server sent no pack");
        return -1;
    }
    if (phase_ != Phase::Done)
        return refused(fmt::format("it ends after {} bytes, {} of its {} objects whole", offset_,
                                   stats.received_objects, total_));
    // The delta pass reads entries back from the file, so buffered bytes must be there first.
    if (const int rc = flush(); rc < 0) return rc;
    checksum_ = pack_hash_.finish();
    if (std::memcmp(checksum_.data(), trailer_.data(), 20) != 0) return refused("its checksum does not match its bytes");
    // So far only whole objects were counted as indexed, so the difference is the number of
    // deltas: 10 objects with 7 indexed leave 3.
    stats.total_deltas = stats.total_objects - stats.indexed_objects;
    bool all_resolved = true;
    try {
        if (const int rc = resolve_deltas(stats, all_resolved); rc != 0) return rc;
    } catch (const std::bad_alloc&) {
        git_error_set_str(GIT_ERROR_NOMEMORY, "out of memory while resolving the received pack's deltas");
        return -1;
    }
    if (!all_resolved) {
        outcome = Outcome::NeedsBasesFromOutside;
        return 0;
    }
    return write_index_and_rename();
}

// Hands over the pack from its first byte, trailer included, and stops at the first nonzero
// answer, which it returns. Reading with pread leaves the descriptor's write position alone.
int ReceivedPack::read_spooled(const std::function<int(std::string_view)>& chunk) {
    if (const int rc = flush(); rc < 0) return rc;
    std::string buffer(kFlushBytes, '\0');
    for (std::uint64_t at = 0; at < offset_;) {
        const ssize_t n = ::pread(fd_.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), offset_ - at),
                                  static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed_io("read the received pack", folder_);
        if (const int rc = chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n))); rc != 0) return rc;
        at += static_cast<std::uint64_t>(n);
    }
    return 0;
}

}  // namespace git_logic::objects
