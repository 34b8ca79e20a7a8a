/*
 * Turns UTF-8 text into the encoding a path's attribute names, and tells whether that value names
 * an encoding other than UTF-8 at all. The two UTF-16 names ending in "-BOM" are matched first,
 * and their byte order mark is added by hand; other names go to iconv as they stand. Failure comes
 * back as an empty optional, never as partly converted text.
 */
#include "git_logic/worktree/working_tree_encoding.hpp"

#include <git2.h>
#include <iconv.h>
#include <strings.h>

#include <cerrno>

namespace git_logic::worktree {
namespace {

// git's is_encoding_utf8: "UTF-8" or "UTF8", in any case.
bool is_utf8(const char* name) { return ::strcasecmp(name, "UTF-8") == 0 || ::strcasecmp(name, "UTF8") == 0; }

// git's same_utf_encoding: "UTF-16LE-BOM" and "utf16le-bom" are one name.
bool same_utf_name(std::string_view name, std::string_view wanted) {
    if (name.size() < 3 || ::strncasecmp(name.data(), "UTF", 3) != 0) return false;
    name.remove_prefix(3);
    // `wanted` must itself start with "UTF", as its length is not checked; "utf16le-bom" and
    // "UTF-16LE-BOM" both shrink to "16LE-BOM", case aside.
    wanted.remove_prefix(3);
    if (!name.empty() && name.front() == '-') name.remove_prefix(1);
    if (!wanted.empty() && wanted.front() == '-') wanted.remove_prefix(1);
    return name.size() == wanted.size() && ::strncasecmp(name.data(), wanted.data(), name.size()) == 0;
}

std::optional<std::string> convert(std::string_view text, const char* to) {
    iconv_t cd = ::iconv_open(to, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // One byte of input gets 20 bytes of room; output that outgrows the room makes iconv fail, not
    // overrun.
    std::string out(text.size() * 4 + 16, '\0');
    char* in_ptr = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    std::size_t rc = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    // Stateful encodings such as ISO-2022-JP need this call to write their closing shift sequence,
    // before the length is taken.
    if (rc != static_cast<std::size_t>(-1)) rc = ::iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
    ::iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace

bool names_other_encoding(const char* value) {
    // Set, unset or unspecified attributes carry no encoding name.
    if (value == nullptr || GIT_ATTR_IS_UNSPECIFIED(value) || GIT_ATTR_IS_TRUE(value) || GIT_ATTR_IS_FALSE(value))
        return false;
    return *value != '\0' && !is_utf8(value);
}

std::optional<std::string> encode_for_worktree(std::string_view text, const std::string& encoding) {
    // Empty text stays empty, without even a byte order mark.
    if (text.empty()) return std::string();
    if (same_utf_name(encoding, "UTF-16LE-BOM")) {
        auto converted = convert(text, "UTF-16LE");
        if (converted) converted->insert(0, "\xff\xfe", 2);
        return converted;
    }
    if (same_utf_name(encoding, "UTF-16BE-BOM")) {
        auto converted = convert(text, "UTF-16BE");
        if (converted) converted->insert(0, "\xfe\xff", 2);
        return converted;
    }
    if (auto converted = convert(text, encoding.c_str())) return converted;
    // git's fallback names: "latin-1" for ISO-8859-1.
    if (::strcasecmp(encoding.c_str(), "latin-1") == 0) return convert(text, "ISO-8859-1");
    return std::nullopt;
}

}  // namespace git_logic::worktree
