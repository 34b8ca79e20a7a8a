#pragma once
// The bytes of a version 2 pack index, as git writes them: the fan-out of first bytes, the ids in
// order, their CRC-32s, their offsets (those at 2 GiB and past in a table of 64-bit offsets
// after the others), the pack's checksum, and the SHA-1 of all of it.
#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace git_logic::objects {

struct PackIndexEntry {
    git_oid id;
    std::uint64_t offset;
    std::uint32_t crc;
};

// Sorts `entries` by id; nothing when two of them have the same id.
std::optional<std::string> pack_index_v2(std::vector<PackIndexEntry>& entries, std::string_view pack_checksum);

}  // namespace git_logic::objects
