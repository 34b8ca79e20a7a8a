/*
 * Builds the whole index in one string. The entries are sorted first, and the ids, CRCs and
 * offsets are then written in separate passes over that one order, so a position means the same
 * object in each table.
 */
#include "pack_index_out.hpp"

#include <algorithm>

#include "shared_contracts/big_endian.hpp"
#include "shared_contracts/digest.hpp"

namespace git_logic::objects {

using shared_contracts::append_be32;

std::optional<std::string> pack_index_v2(std::vector<PackIndexEntry>& entries, std::string_view pack_checksum) {
    std::sort(entries.begin(), entries.end(),
              [](const PackIndexEntry& a, const PackIndexEntry& b) { return git_oid_cmp(&a.id, &b.id) < 0; });
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (git_oid_equal(&entries[i - 1].id, &entries[i].id)) return std::nullopt;
    std::string index("\377tOc", 4);
    index.reserve(8 + 256 * 4 + entries.size() * 28 + 40);
    append_be32(index, 2);
    std::size_t at = 0;
    // Each slot counts the ids whose first byte is at most `first`: ids starting 00, 00 and 02
    // give 2, 2, 3, then 3 up to the last slot, the total.
    for (unsigned first = 0; first < 256; ++first) {
        while (at < entries.size() && entries[at].id.id[0] <= first) ++at;
        append_be32(index, static_cast<std::uint32_t>(at));
    }
    for (const PackIndexEntry& e : entries) index.append(reinterpret_cast<const char*>(e.id.id), GIT_OID_RAWSZ);
    for (const PackIndexEntry& e : entries) append_be32(index, e.crc);
    std::string large;
    for (const PackIndexEntry& e : entries) {
        if (e.offset < (std::uint64_t{1} << 31)) {
            append_be32(index, static_cast<std::uint32_t>(e.offset));
            continue;
        }
        // The top bit marks the rest as a position in `large`, eight bytes an entry: the second
        // such offset is written as 0x80000001.
        append_be32(index, 0x80000000U | static_cast<std::uint32_t>(large.size() / 8));
        append_be32(large, static_cast<std::uint32_t>(e.offset >> 32));
        append_be32(large, static_cast<std::uint32_t>(e.offset));
    }
    index += large;
    index.append(pack_checksum);
    shared_contracts::Sha1 hash;
    // The digest covers everything before it, the pack's checksum included, so it is appended
    // last.
    hash.update(index);
    const auto digest = hash.finish();
    index.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return index;
}

}  // namespace git_logic::objects
