/*
 * Checks and repairs UTF-8 one sequence at a time. utf8_sequence_at does the decoding: it returns
 * the length of a valid sequence, or 0 with the number of bytes to skip in bad. The two functions
 * over whole strings just walk from one result to the next, and always advance by at least one
 * byte.
 */
#include "shared_contracts/utf8.hpp"

#include <cstdint>

namespace shared_contracts {

std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    // The -1 past the end lies below every continuation range, so a sequence cut off by the end
    // counts as invalid. Index i itself must be inside the text, since -1 as first byte would pass
    // for ASCII.
    auto at = [&](std::size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };
    const int b0 = at(i);
    bad = 1;
    if (b0 < 0x80) return 1;
    int need = 0;
    int lo = 0x80, hi = 0xBF;
    // Narrowing the second byte's range refuses overlong forms (after E0 and F0), surrogates
    // (after ED) and values above U+10FFFF (after F4).
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) need = 2, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;
    else return 0;
    for (int k = 1; k <= need; ++k) {
        const int b = at(i + k);
        const int l = k == 1 ? lo : 0x80;
        const int h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            // Covers the bytes that fitted, not the one that broke the sequence. For E2 82 41 it
            // is 2, so the 'A' is read afresh.
            bad = static_cast<std::size_t>(k);
            return 0;
        }
    }
    return static_cast<std::size_t>(need + 1);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Merely a first guess, as a replacement can be longer than the bytes it stands for.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t n = utf8_sequence_at(bytes, i, bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kUtf8Replacement);
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t n = utf8_sequence_at(bytes, i, bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

}  // namespace shared_contracts
