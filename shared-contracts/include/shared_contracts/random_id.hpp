#pragma once
// Random identifiers (blob ids, clone operation ids, operation keys):
// 21 characters from the 64-symbol URL-safe alphabet.
#include <string>
#include <string_view>

namespace shared_contracts {

inline constexpr std::string_view kUrlSafeAlphabet =
    "useandom-26T198340PX75pxJACKVERYMINDBUSHWOLF_GQZbfghjklqvwyzrict";
inline constexpr std::size_t kRandomIdLength = 21;

std::string random_id();
inline std::string generate_random_id() { return random_id(); }

}  // namespace shared_contracts
