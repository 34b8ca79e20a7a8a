/*
 * Finds the one stretch of a line that differs from its counterpart, by cutting off what the two
 * share at the front and at the back. Offsets count code points, not bytes, and {0, 0} means
 * nothing to mark. The range is then narrowed to 16 bits for storage.
 */
#include "git_logic/diff/diff_highlight.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace git_logic::diff {
namespace {

std::vector<char32_t> decode_code_points(std::string_view text) {
    std::vector<char32_t> points;
    points.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        std::size_t len = 1;
        char32_t cp = lead;
        if (lead >= 0xF0) {
            len = 4;
            cp = lead & 0x07;
        } else if (lead >= 0xE0) {
            len = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xC0) {
            len = 2;
            cp = lead & 0x1F;
        }
        // The check against text.size() keeps a sequence cut off at the end of the text from
        // reading past it.
        for (std::size_t i = 1; i < len && pos + i < text.size(); ++i) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
        }
        points.push_back(cp);
        pos += len;
    }
    return points;
}

}  // namespace

std::pair<std::size_t, std::size_t> highlight_range(std::string_view line, std::string_view other) {
    if (line.empty() || other.empty()) return {0, 0};
    const std::vector<char32_t> a = decode_code_points(line);
    const std::vector<char32_t> b = decode_code_points(other);
    const std::size_t shorter = std::min(a.size(), b.size());

    std::size_t prefix = 0;
    while (prefix < shorter && a[prefix] == b[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < shorter && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;

    const std::size_t end = a.size() > suffix ? a.size() - suffix : 0;
    // Prefix and suffix are counted independently and may overlap: "aab" against "ab" gives prefix
    // 1, suffix 2 and end 1, so nothing is marked.
    if (prefix >= end) return {0, 0};
    return {prefix, end};
}

std::pair<std::uint16_t, std::uint16_t> stored_highlight(std::pair<std::size_t, std::size_t> range) {
    constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
    // {10, 70000} is stored as {10, 65535}; a start of 65535 or more leaves no room for an end
    // after it.
    if (range.first >= kMax || range.first >= range.second) return {0, 0};
    return {static_cast<std::uint16_t>(range.first), static_cast<std::uint16_t>(std::min(range.second, kMax))};
}

}  // namespace git_logic::diff
