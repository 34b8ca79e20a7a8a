/*
 * Checks bytes for well-formed UTF-8 and repairs them by putting U+FFFD in place of broken parts.
 * Both work by asking for the length of the sequence at the front, whose sign tells good from bad,
 * and cutting that many bytes off.
 */
#include "git_logic/read_ops/text_encoding.hpp"

#include <cstdint>

namespace git_logic::read_ops {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or the length of its maximal
// invalid subpart (at least 1) negated.
int sequence_length(std::string_view s) {
    // Reads the first byte unchecked, so `s` must not be empty; both callers test that in their
    // loops.
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    if (b0 < 0x80) return 1;
    int need = 0;
    // Range allowed for the second byte, narrowed below: after E0 and F0 it shuts out overlong
    // forms, after ED surrogates, and after F4 values above U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        // For E2 82 41 the third byte fails at i = 2, so -2 is returned: the lossy conversion
        // writes one replacement for E2 82, and 41 is read afresh as "A". Input that ends early is
        // cut the same way.
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        const auto b = static_cast<std::uint8_t>(s[i]);
        const std::uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return -i;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = sequence_length(bytes);
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const int n = sequence_length(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(static_cast<std::size_t>(-n));
        }
    }
    return out;
}

std::optional<std::string> utf8_or_none(const char* bytes) {
    if (bytes == nullptr) return std::nullopt;
    std::string_view view(bytes);
    if (!is_valid_utf8(view)) return std::nullopt;
    return std::string(view);
}

}  // namespace git_logic::read_ops
