#pragma once
// UTF-8 checks for the texts libgit2 hands back as raw bytes (paths, names, messages).
#include <optional>
#include <string>
#include <string_view>

namespace git_logic::read_ops {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text with every invalid sequence replaced by U+FFFD (maximal subparts,
// as the Unicode standard recommends).
std::string to_utf8_lossy(std::string_view bytes);

// The text when it is valid UTF-8, nothing otherwise; a null pointer gives nothing.
std::optional<std::string> utf8_or_none(const char* bytes);

}  // namespace git_logic::read_ops
