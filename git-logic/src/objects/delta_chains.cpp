/*
 * Walks a pack entry's chain of delta bases by reading entry headers, not their data, and returns
 * text when the chain loops or a step cannot be read. The offsets visited are held for one call;
 * the pack remembers positions whose chains ended well, which lets later calls stop early.
 */
#include "delta_chains.hpp"

#include <unordered_set>

#include <fmt/format.h>

namespace git_logic::objects {

namespace {

std::string hex_of(const git_oid& id) {
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &id);
    return hex;
}

}  // namespace

std::optional<std::string> check_delta_chain(Pack& pack, const PackIndex& index, const PackFile& file,
                                             std::uint32_t position) {
    if (pack.chain_checked(position)) return std::nullopt;
    const auto start = index.offset_at(position);
    if (!start) return fmt::format("{}: {}", file.name, start.error());
    // The offsets of the chain's deltas (an entry stored whole, the common case, needs none).
    std::unordered_set<std::uint64_t> seen;
    std::uint64_t at = *start;
    for (;;) {
        const auto header = read_entry_header(file, at);
        if (!header) return header.error();
        const bool delta = header->type == PackEntryType::OffsetDelta || header->type == PackEntryType::RefDelta;
        // Two entries at 100 and 200 that are each other's base give the steps 100, 200, 100; the
        // third insert fails and offset 100 is reported.
        if (delta && !seen.insert(at).second)
            return fmt::format("a delta cycle in {}: its chain of delta bases comes back to offset {}", file.name, at);
        if (header->type == PackEntryType::OffsetDelta) {
            at = header->base_offset;
        } else if (header->type == PackEntryType::RefDelta) {
            const auto base = index.position_of(header->base_id);
            if (!base) break;  // a base outside the pack
            if (pack.chain_checked(*base)) break;
            const auto offset = index.offset_at(*base);
            if (!offset) return fmt::format("the base {} in {}: {}", hex_of(header->base_id), file.name, offset.error());
            at = *offset;
        } else {
            break;
        }
    }
    // Reached only through a break; a chain that failed stays unmarked and is followed again next
    // time.
    pack.set_chain_checked(position);
    return std::nullopt;
}

}  // namespace git_logic::objects
