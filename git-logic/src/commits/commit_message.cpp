/*
 * Turns a title and optional body into the final commit text. Both parts are trimmed of Unicode
 * white space, joined by one blank line, and then normalised line by line. Trimming decodes UTF-8
 * strictly and stops at malformed bytes, so those are kept as they are.
 */
#include "git_logic/commits/commit_message.hpp"

#include <cstdint>
#include <optional>

namespace git_logic::commits {
namespace {

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

struct Decoded {
    std::uint32_t code_point;
    std::size_t length;
};

// The well-formed UTF-8 sequence starting at `pos`, or nothing.
std::optional<Decoded> decode_at(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return Decoded{b0, 1};
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; }
    else return std::nullopt;
    if (pos + len > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. Overlong two-byte forms are
    // already excluded because C0 and C1 are not accepted as lead bytes.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return Decoded{cp, len};
}

// Start of the sequence that ends at `end` (exclusive), when it is a white-space character.
std::optional<std::size_t> trailing_white_space_start(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        const std::size_t start = end - len;
        // The length must match exactly: for "a" followed by a stray 0x80, two bytes back decodes
        // as "a" with length 1, which does not end at `end`.
        if (auto d = decode_at(s, start); d && d->length == len) {
            if (is_white_space(d->code_point)) return start;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

// The result is a view into `text` and is valid only as long as that is.
std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto d = decode_at(text, begin);
        if (!d || !is_white_space(d->code_point)) break;
        begin += d->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        auto start = trailing_white_space_start(text, end);
        if (!start || *start < begin) break;
        end = *start;
    }
    return text.substr(begin, end - begin);
}

std::string clean_up_message_text(std::string_view text) {
    // git's white space: space, tab, line feed and carriage return.
    const auto is_git_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::string out;
    out.reserve(text.size() + 1);
    // Blank lines are only remembered, and written as one when a further line follows. Hence "a
    // \n\n\nb" becomes "a\n\nb\n", and blank lines at either end vanish. Indentation is kept,
    // since only line ends are stripped.
    bool blank_pending = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        while (!line.empty() && is_git_space(line.back())) line.remove_suffix(1);
        if (line.empty()) {
            blank_pending = true;
            continue;
        }
        if (blank_pending && !out.empty()) out.push_back('\n');
        blank_pending = false;
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

std::string format_commit_message(const shared_contracts::CommitMessage& message) {
    std::string text(trim_unicode_whitespace(message.title));
    if (message.body) {
        const std::string_view body = trim_unicode_whitespace(*message.body);
        if (!body.empty()) {
            text.append("\n\n");
            text.append(body);
        }
    }
    // With an empty title the text begins with two line breaks, which this pass drops, so the body
    // then stands alone.
    return clean_up_message_text(text);
}

}  // namespace git_logic::commits
