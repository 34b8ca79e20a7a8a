#pragma once
// UTF-8 helpers.
#include <string>
#include <string_view>

namespace shared_contracts {

// The text with every invalid UTF-8 sequence replaced by U+FFFD (each maximal
// invalid subpart becomes one replacement character).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace shared_contracts
