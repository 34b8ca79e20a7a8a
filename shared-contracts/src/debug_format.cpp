/*
 * Turns values into debug text, with strings quoted and escaped. quote_debug walks its input one
 * code point at a time; next_code_point decodes each and moves the shared index past the bytes it
 * used. The append overloads send strings through quote_debug, doubles through format_f64 and
 * times through format_rfc3339.
 */
#include "shared_contracts/debug_format.hpp"

#include <fmt/format.h>

#include "shared_contracts/float_format.hpp"

namespace shared_contracts {

namespace {
// Decodes one UTF-8 code point at i (advancing i); invalid bytes decode as
// themselves so that nothing is lost.
char32_t next_code_point(std::string_view s, std::size_t& i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    len = 1;
    char32_t cp = b0;
    int extra = 0;
    // The mask keeps the payload bits of the lead byte, and each following byte adds six more: E2
    // 82 AC starts as 2, becomes 130, then 8364, which is U+20AC. The bytes C0, C1 and F5 to FF
    // match none of these ranges and end in the last branch as invalid.
    if (b0 >= 0xF0 && b0 <= 0xF4) extra = 3, cp = b0 & 0x07;
    else if (b0 >= 0xE0 && b0 < 0xF0) extra = 2, cp = b0 & 0x0F;
    else if (b0 >= 0xC2 && b0 < 0xE0) extra = 1, cp = b0 & 0x1F;
    else if (b0 >= 0x80) {
        i += 1;
        return 0xFFFFFFFFu;  // an invalid byte
    }
    bool ok = true;
    for (int k = 1; ok && k <= extra; ++k) {
        if (i + k >= s.size()) {
            ok = false;
            break;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) ok = false;
        else cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
        // Steps over the lead byte alone, so the bytes after it are decoded afresh: E2 41 gives
        // \xE2 and then a plain A.
        i += 1;
        return 0xFFFFFFFFu;
    }
    len = static_cast<std::size_t>(extra) + 1;
    i += len;
    return cp;
}

bool is_printable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp <= 0x9F) return false;
    if (cp == 0xAD) return false;
    if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064)) return false;
    if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
    return true;
}
}  // namespace

std::string quote_debug(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        std::size_t len = 0;
        const char32_t cp = next_code_point(text, i, len);
        switch (cp) {
            // `continue` here goes on with the while loop, so an escaped character skips the tests
            // below the switch.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (cp == 0xFFFFFFFFu) {
            // The marker value has lost the byte itself, so it is read again from the text.
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[start]));
        } else if (!is_printable(cp)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out += '"';
    return out;
}

namespace debug_detail {
void append(std::string& out, const std::string& v) { out += quote_debug(v); }
void append(std::string& out, bool v) { out += v ? "true" : "false"; }
void append(std::string& out, std::int64_t v) { out += std::to_string(v); }
void append(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void append(std::string& out, double v) { out += format_f64(v); }
void append(std::string& out, const UtcTime& v) { out += format_rfc3339(v); }
}  // namespace debug_detail

}  // namespace shared_contracts
