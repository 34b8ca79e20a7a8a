// The second pass over a received pack: each delta resolved from its base, read back from the
// spooled file, and hashed for its id; then the index written and both files put in place.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "pack_index_out.hpp"
#include "received_pack.hpp"

namespace git_logic::objects {

namespace {

// What the resolved objects kept for the next deltas may hold, and the largest one kept.
constexpr std::size_t kCacheBytes = std::size_t{24} << 20;
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

using Content = std::shared_ptr<const std::string>;

int refused(const std::string& what) {
    git_error_set_str(GIT_ERROR_INDEXER, ("the received pack is damaged: " + what).c_str());
    return -1;
}

// An id is already a hash, so its first bytes serve as the bucket key without more mixing.
struct OidHash {
    std::size_t operator()(const git_oid& id) const {
        std::size_t h;
        std::memcpy(&h, id.id, sizeof h);
        return h;
    }
};
struct OidEqual {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
};

// The objects resolved last, by entry, up to a bound of bytes.
class BaseCache {
public:
    // A hit moves the entry to the front, which makes the back the least recently used. Splicing
    // keeps list iterators valid, so index_ needs no update.
    Content find(std::size_t entry) {
        const auto it = index_.find(entry);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }
    void put(std::size_t entry, Content content) {
        // An object above a quarter of the bound, 6 MiB, is not kept, so one large object cannot
        // push out most of the others. It is rebuilt each time it is needed.
        if (content->size() > kCacheBytes / 4 || index_.contains(entry)) return;
        bytes_ += content->size();
        order_.emplace_front(entry, std::move(content));
        index_[entry] = order_.begin();
        // Evicting drops only the cache's share of the content; a caller still holding it can go
        // on using it. The newest object survives, since it is far smaller than the bound.
        while (bytes_ > kCacheBytes) {
            bytes_ -= order_.back().second->size();
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

private:
    std::list<std::pair<std::size_t, Content>> order_;
    std::unordered_map<std::size_t, std::list<std::pair<std::size_t, Content>>::iterator> index_;
    std::size_t bytes_ = 0;
};

// The next 7-bit-a-byte size of a delta's header.
bool delta_size(const unsigned char*& p, const unsigned char* end, std::uint64_t& out) {
    out = 0;
    unsigned shift = 0;
    for (;;) {
        if (p == end || shift > 63) return false;
        const unsigned c = *p++;
        // Low bits come first: 90 01 in hex gives 16 + (1 << 7) = 144.
        out |= static_cast<std::uint64_t>(c & 0x7f) << shift;
        shift += 7;
        if (!(c & 0x80)) return true;
    }
}

// `base` with the copies and inserts of `delta`; false where the delta does not fit its base.
bool apply_delta(const std::string& base, const std::string& delta, std::string& out) {
    // A delta is two sizes, of the base and of the result, and then commands that each append to
    // the result. Every length is checked against what is left before it is used.
    const auto* p = reinterpret_cast<const unsigned char*>(delta.data());
    const auto* end = p + delta.size();
    std::uint64_t base_size = 0;
    std::uint64_t result_size = 0;
    if (!delta_size(p, end, base_size) || !delta_size(p, end, result_size) || base_size != base.size()) return false;
    out.clear();
    out.reserve(result_size);
    while (p < end) {
        const unsigned cmd = *p++;
        if (cmd & 0x80) {
            // The low 4 bits of the command say which offset bytes follow, the next 3 which size
            // bytes; absent ones are zero. For 91 0a 05 in hex, 5 bytes are copied from offset 10.
            std::uint64_t offset = 0;
            std::uint64_t size = 0;
            for (unsigned bit = 0; bit < 4; ++bit)
                if (cmd & (1u << bit)) {
                    if (p == end) return false;
                    offset |= static_cast<std::uint64_t>(*p++) << (8 * bit);
                }
            for (unsigned bit = 0; bit < 3; ++bit)
                if (cmd & (0x10u << bit)) {
                    if (p == end) return false;
                    size |= static_cast<std::uint64_t>(*p++) << (8 * bit);
                }
            // A size of zero is the format's way to write 65536.
            if (size == 0) size = 0x10000;
            // Comparing with differences avoids an overflow in offset + size. The differences
            // cannot wrap, because the offset is tested first and the output never grows past
            // result_size.
            if (offset > base.size() || size > base.size() - offset || size > result_size - out.size()) return false;
            out.append(base, offset, size);
        } else if (cmd != 0) {
            // A command from 1 to 127 is itself the number of literal bytes that follow.
            if (static_cast<std::size_t>(end - p) < cmd || cmd > result_size - out.size()) return false;
            out.append(reinterpret_cast<const char*>(p), cmd);
            p += cmd;
        } else {
            return false;
        }
    }
    return out.size() == result_size;
}

}  // namespace

// Expects the pack to be flushed and all entries read. It fills in the id and object type of each
// delta it resolves, and reports missing bases through all_resolved rather than as an error.
int ReceivedPack::resolve_deltas(git_indexer_progress& stats, bool& all_resolved) {
    all_resolved = true;
    std::size_t unresolved = 0;
    for (const Entry& e : entries_) unresolved += e.known ? 0 : 1;
    if (unresolved == 0) return 0;
    // The last entry has no successor, so it ends where the 20-byte trailer begins.
    const std::uint64_t pack_end = offset_ - 20;
    const auto end_of = [&](std::size_t i) { return i + 1 < entries_.size() ? entries_[i + 1].offset : pack_end; };
    // Holds only entries whose id is known, and grows as deltas are resolved, which is how a ref
    // delta can find a base that is itself a delta.
    std::unordered_map<git_oid, std::size_t, OidHash, OidEqual> by_id;
    by_id.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].known) by_id.emplace(entries_[i].id, i);
    BaseCache cache;
    std::string compressed(kReadChunk, '\0');
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return refused("zlib cannot be set up");
    // Made only after the setup succeeded, so every later return frees zlib's state exactly once.
    const std::unique_ptr<z_stream, int (*)(z_stream*)> zs_end(&zs, inflateEnd);

    // The inflated data of entry `i`, read back from the spooled pack.
    const auto inflate_entry = [&](std::size_t i, std::string& out) -> int {
        const Entry& e = entries_[i];
        out.clear();
        out.resize(e.size);
        inflateReset(&zs);
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(std::min<std::uint64_t>(e.size, 1u << 30));
        std::uint64_t at = e.data_offset;
        const std::uint64_t end = end_of(i);
        int z = Z_OK;
        Bytef spare = 0;
        while (z != Z_STREAM_END) {
            if (zs.avail_in == 0) {
                if (at >= end) break;
                // Reads stop at the entry's end, so no byte of the next entry is left in the input
                // when the stream is reused for another one.
                const ssize_t n = ::pread(fd_.get(), compressed.data(), std::min<std::uint64_t>(kReadChunk, end - at),
                                          static_cast<off_t>(at));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return refused(fmt::format("the entry at {} cannot be read back", e.offset));
                at += static_cast<std::uint64_t>(n);
                zs.next_in = reinterpret_cast<Bytef*>(compressed.data());
                zs.avail_in = static_cast<uInt>(n);
            }
            // With the output full, zlib may still have to read the end of its stream. An entry of
            // 100 bytes gets the spare byte after the 100th; if it is filled, total_out becomes
            // 101 and the check below refuses. An empty entry uses the spare from the start.
            if (zs.avail_out == 0) {
                // Past the size given, one byte of room more: what lands there is too much.
                const std::uint64_t done = zs.total_out;
                zs.next_out = done >= e.size ? &spare : reinterpret_cast<Bytef*>(out.data() + done);
                zs.avail_out = done >= e.size ? 1 : static_cast<uInt>(std::min<std::uint64_t>(e.size - done, 1u << 30));
            }
            z = inflate(&zs, Z_NO_FLUSH);
            if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) break;
        }
        if (z != Z_STREAM_END || zs.total_out != e.size)
            return refused(fmt::format("the entry at {} does not inflate the second time", e.offset));
        return 0;
    };

    // Resolves entry `i` and the deltas it is made from; 1 when a base is not in the pack yet.
    std::vector<std::size_t> chain;
    std::string delta;
    // Works in two halves. It first walks from the entry towards its bases, noting each delta,
    // until it meets cached content or a whole object. Then it applies the noted deltas in reverse
    // order. Walking without recursion keeps long chains off the call stack.
    const auto resolve = [&](std::size_t i) -> int {
        chain.clear();
        Content base;
        int type = 0;
        for (std::size_t at = i;;) {
            const Entry& e = entries_[at];
            // A cached object ends the walk early, whether it was whole or a resolved delta.
            if ((base = cache.find(at))) {
                type = e.object_type;
                break;
            }
            if (e.type <= GIT_OBJECT_TAG) {
                auto whole = std::make_shared<std::string>();
                if (const int rc = inflate_entry(at, *whole); rc < 0) return rc;
                type = e.type;
                base = whole;
                cache.put(at, base);
                break;
            }
            chain.push_back(at);
            // More links than entries means that some entry was visited twice.
            if (chain.size() > entries_.size()) return refused("a chain of deltas comes back to itself");
            if (e.type == GIT_OBJECT_OFS_DELTA) {
                // Entries were recorded as they were read, so they are sorted by offset. A base
                // must come before its delta, so only the part in front is searched, and an offset
                // that falls inside an entry is refused.
                const auto found = std::lower_bound(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(at),
                                                    e.base, [](const Entry& x, std::uint64_t o) { return x.offset < o; });
                if (found == entries_.begin() + static_cast<std::ptrdiff_t>(at) || found->offset != e.base)
                    return refused(fmt::format("the base of the entry at {} is not where an entry starts", e.offset));
                at = static_cast<std::size_t>(found - entries_.begin());
            } else {
                const auto found = by_id.find(ref_bases_[e.base]);
                // Nothing has been applied yet at this point, so giving up leaves the entries and
                // figures as they were.
                if (found == by_id.end()) return 1;
                at = found->second;
            }
        }
        // The delta noted last sits directly on the base found, so it goes first, and each result
        // becomes the base of the next.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            Entry& e = entries_[*it];
            if (const int rc = inflate_entry(*it, delta); rc < 0) return rc;
            auto result = std::make_shared<std::string>();
            if (!apply_delta(*base, delta, *result))
                return refused(fmt::format("the delta at {} does not fit its base", e.offset));
            // A delta already resolved but since dropped from the cache is rebuilt only for its
            // content; it must not be counted or reported again.
            if (!e.known) {
                shared_contracts::Sha1 hash;
                // A delta's object has the type of the whole object at the bottom of its chain, so
                // that type goes into the hashed header.
                hash.update(object_header(type, result->size()));
                hash.update(*result);
                const auto digest = hash.finish();
                std::memcpy(e.id.id, digest.data(), GIT_OID_RAWSZ);
                e.known = true;
                e.object_type = static_cast<std::uint8_t>(type);
                by_id.emplace(e.id, *it);
                --unresolved;
                ++stats.indexed_deltas;
                ++stats.indexed_objects;
                if (const int rc = tell(stats); rc != 0) return rc;
            }
            base = std::move(result);
            cache.put(*it, base);
        }
        return 0;
    };

    // Each pass resolves what it can; a ref delta may name a base resolved later in the pack.
    for (bool progressed = true; progressed && unresolved != 0;) {
        // Say entry 3 names by id the object that entry 7 yields: the first pass skips 3 and
        // resolves 7, the second resolves 3. Each pass that progresses lowers the unresolved
        // count, so the loop ends; one without progress means that the remaining bases are not in
        // the pack.
        progressed = false;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].known) continue;
            const int rc = resolve(i);
            if (rc < 0) return rc;
            if (rc == 0) progressed = true;
        }
    }
    all_resolved = unresolved == 0;
    return 0;
}

// Runs only when every entry has its id. Both files are written and synced under temporary names
// before either is renamed, so a failure up to then leaves nothing under the final names.
int ReceivedPack::write_index_and_rename() {
    std::vector<PackIndexEntry> entries;
    entries.reserve(entries_.size());
    for (const Entry& e : entries_) entries.push_back(PackIndexEntry{e.id, e.offset, e.crc});
    const std::string_view checksum(reinterpret_cast<const char*>(checksum_.data()), checksum_.size());
    const auto index = pack_index_v2(entries, checksum);
    if (!index) return refused("it holds an object twice");
    std::string hex;
    for (unsigned char byte : checksum_) hex += fmt::format("{:02x}", byte);
    const std::string name = folder_ + "/pack-" + hex;
    std::random_device device;
    const std::string index_temporary = fmt::format("{}/tmp_idx_{:08x}{:08x}", folder_, device(), device());
    const auto io_failure = [&](const char* what) {
        // Saved first, because the unlink may overwrite errno before the message is built.
        const int error = errno;
        ::unlink(index_temporary.c_str());
        git_error_set_str(GIT_ERROR_OS, fmt::format("cannot {} in {}: {}", what, folder_, std::strerror(error)).c_str());
        return -1;
    };
    if (::fsync(fd_.get()) != 0) return io_failure("write the received pack");
    {
        const shared_contracts::UniqueFd out(
            ::open(index_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444));
        std::string_view rest = *index;
        bool written = static_cast<bool>(out);
        while (written && !rest.empty()) {
            const ssize_t n = ::write(out.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            written = n > 0;
            if (written) rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (!written || ::fsync(out.get()) != 0) return io_failure("write the received pack's index");
    }
    // The pack first: a reader finds packs by their index.
    if (::rename(temporary_.c_str(), (name + ".pack").c_str()) != 0) return io_failure("put the received pack in place");
    // The temporary name no longer exists from here on, so the destructor must not try to unlink
    // it.
    committed_ = true;
    if (::rename(index_temporary.c_str(), (name + ".idx").c_str()) != 0) {
        const int rc = io_failure("put the received pack's index in place");
        ::unlink((name + ".pack").c_str());
        return rc;
    }
    // Set last, so a caller sees a name only when both the pack and its index are in place.
    name_ = name;
    return 0;
}

}  // namespace git_logic::objects
