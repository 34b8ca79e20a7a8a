/*
 * Checks and converts text between encodings, giving either a whole result or nullopt, never
 * partial text. The declared-encoding path runs iconv first, then checks that its output is valid
 * UTF-8.
 */
#include "git_logic/repository/text_encoding.hpp"

#include <iconv.h>

#include <cerrno>

namespace git_logic::repository {

std::optional<std::string> utf8_or_none(const char* bytes) {
    if (bytes == nullptr) return std::nullopt;
    std::string_view view(bytes);
    if (!is_valid_utf8(view)) return std::nullopt;
    return std::string(view);
}

std::optional<std::string> convert_encoding(std::string_view text, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Four output bytes per input byte plus 16 for marks and shift sequences: 10 bytes get 56. The
    // buffer never grows; if it is too small, iconv fails and the result is nullopt.
    std::string out(text.size() * 4 + 16, '\0');
    char* in_ptr = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    // A stateful encoding ends with its shift back to the initial state.
    if (rc != static_cast<std::size_t>(-1)) rc = iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
    iconv_close(cd);
    // Invalid or cut-off input ends here too.
    if (rc == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

std::optional<std::string> decode_declared_encoding(std::string_view bytes, const char* encoding) {
    if (encoding == nullptr || *encoding == '\0') return std::nullopt;
    auto out = convert_encoding(bytes, "UTF-8", encoding);
    if (!out || !is_valid_utf8(*out)) return std::nullopt;
    return out;
}

}  // namespace git_logic::repository
