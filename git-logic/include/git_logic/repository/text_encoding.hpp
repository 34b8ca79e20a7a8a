#pragma once
// UTF-8 checks for the texts libgit2 hands back as raw bytes (paths, names, messages).
#include <optional>
#include <string>
#include <string_view>

#include "shared_contracts/utf8.hpp"

namespace git_logic::repository {

using shared_contracts::is_valid_utf8;

inline std::string to_utf8_lossy(std::string_view bytes) { return shared_contracts::utf8_lossy(bytes); }

// The text when it is valid UTF-8, nothing otherwise; a null pointer gives nothing.
std::optional<std::string> utf8_or_none(const char* bytes);

// Text converted from one encoding to another (iconv's names); nothing when either name is
// unknown or the text does not convert whole.
std::optional<std::string> convert_encoding(std::string_view text, const char* to, const char* from);

// Text in a commit's declared encoding (its "encoding" header, e.g. ISO-8859-1) converted to
// UTF-8; nothing when the encoding is unknown or the bytes do not convert.
std::optional<std::string> decode_declared_encoding(std::string_view bytes, const char* encoding);

}  // namespace git_logic::repository
