#pragma once
// BLAKE3 (default hash mode, 32-byte output): names the avatar cache files. A small portable
// implementation; there is no Debian library for it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace app::persistence {

using Blake3Digest = std::array<std::uint8_t, 32>;

Blake3Digest blake3(std::span<const std::uint8_t> input);
Blake3Digest blake3(std::string_view input);

// 64 lower-case hexadecimal digits.
std::string blake3_hex(std::string_view input);

}  // namespace app::persistence
