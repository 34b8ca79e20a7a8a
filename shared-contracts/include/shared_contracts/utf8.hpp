#pragma once
// UTF-8 helpers.
#include <string>
#include <string_view>

namespace shared_contracts {

// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// The text with every invalid UTF-8 sequence replaced by U+FFFD (each maximal
// invalid subpart becomes one replacement character).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The length of the valid UTF-8 sequence starting at byte `i` of `s`, or 0 when none starts
// there; then `invalid` holds the length of the maximal invalid subpart (at least 1), which
// `utf8_lossy` replaces by one U+FFFD.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& invalid);

}  // namespace shared_contracts
