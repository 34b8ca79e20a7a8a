#pragma once
// The 64-bit hash of a path's bytes that keys the HEAD-tree cache and the path sets of the
// working-tree status scan. Words are read little-endian whatever the host order.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace git_logic::status {

namespace detail {
inline constexpr std::uint64_t kPathHashSeed = 0x517cc1b727220a95ULL;
inline std::uint64_t path_hash_step(std::uint64_t h, std::uint64_t w) {
    return (std::rotl(h, 5) ^ w) * kPathHashSeed;
}
inline std::uint64_t load_le(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v) >> (8 * (8 - n));
    return v;
}
}  // namespace detail

// Eight-byte words, then one four-byte word when at least four bytes remain, then single bytes.
// No length and no terminator are mixed in: the empty path hashes to 0.
inline std::uint64_t path_hash(std::string_view bytes) {
    std::uint64_t h = 0;
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    while (n >= 8) {
        h = detail::path_hash_step(h, detail::load_le(p, 8));
        p += 8;
        n -= 8;
    }
    if (n >= 4) {
        h = detail::path_hash_step(h, detail::load_le(p, 4));
        p += 4;
        n -= 4;
    }
    for (; n > 0; --n, ++p) h = detail::path_hash_step(h, static_cast<unsigned char>(*p));
    return h;
}

}  // namespace git_logic::status
