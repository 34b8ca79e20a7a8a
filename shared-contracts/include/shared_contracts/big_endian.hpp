#pragma once
// Numbers appended to a byte string most significant byte first, as Git's file formats (index,
// pack, pack index) store them.
#include <cstdint>
#include <string>

namespace shared_contracts {

inline void append_be16(std::string& out, std::uint16_t v) {
    const char bytes[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(bytes, 2);
}

inline void append_be32(std::string& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}

}  // namespace shared_contracts
