#include "git_logic/filters/lfs_pointer.hpp"

#include <charconv>

namespace git_logic::filters {
namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

// An unsigned 64-bit decimal with an optional leading "+"; anything else is unknown.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

bool starts_with_lfs_version_line(std::string_view content) {
    // The version line is plain ASCII, so replacing invalid UTF-8 sequences elsewhere in the
    // content cannot change whether the text starts with it: a byte-wise prefix test is exact.
    return content.starts_with(kLfsPointerVersionLine);
}

std::optional<LfsPointerInfo> parse_lfs_pointer(std::string_view content) {
    if (!starts_with_lfs_version_line(content)) return std::nullopt;
    std::optional<std::string> oid;
    std::optional<std::uint64_t> size;
    while (!content.empty()) {
        const auto newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        content = newline == std::string_view::npos ? std::string_view{} : content.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("oid sha256:")) {
            oid = std::string(trim(line.substr(11)));
        } else if (line.starts_with("size ")) {
            size = parse_u64(trim(line.substr(5)));
        }
    }
    if (!oid || !size) return std::nullopt;
    return LfsPointerInfo{std::move(*oid), *size};
}

}  // namespace git_logic::filters
