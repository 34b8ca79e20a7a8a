#pragma once
// libgit2 1.5 follows a pack entry's delta bases without looking back: an entry that is a delta
// of itself, or two that are deltas of each other, keep it reading forever (a header read in
// constant memory, a whole read until memory runs out), and nothing can stop it. Before libgit2
// reads an entry, its bases are followed here, each once, over the mapped pack, and a chain that
// comes back to an entry it has seen is refused. What was found sound is kept by the pack, so an
// object's chain is followed once however often it is read.
#include <cstdint>
#include <optional>
#include <string>

#include "packs.hpp"

namespace git_logic::objects {

// Follows the bases of the entry at `position` of `pack` (its file open): nothing when the
// chain ends at a stored object (or leaves the pack, where libgit2 reads no further either),
// else what is wrong.
std::optional<std::string> check_delta_chain(Pack& pack, const PackIndex& index, const PackFile& file,
                                             std::uint32_t position);

}  // namespace git_logic::objects
