#pragma once
// SHA-256 (FIPS 180-4), used for the script hashes of the content security policy.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace app::host {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// Standard padded base64 (RFC 4648, section 4).
std::string base64(std::string_view bytes);
// "'sha256-<base64 of the digest>'", the form a CSP source list takes.
std::string csp_script_hash(std::string_view script_text);

}  // namespace app::host
