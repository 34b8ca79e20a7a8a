#pragma once
// One input for the object readers: a loose object's file, or a pack index and its pack, put in
// a scratch repository and read through the one opener by every entry (a whole read, a header,
// existence, a short id). The input's first byte chooses: even, a loose file (20 bytes of its id,
// then the file); odd, a pack (4 bytes of the index's length, big-endian, the index, the pack).
// Whatever the bytes, a read ends, with the object or an error.
#include <cstddef>
#include <cstdint>

namespace git_logic::fuzz {

void read_objects_of(const std::uint8_t* data, std::size_t size);

}  // namespace git_logic::fuzz
