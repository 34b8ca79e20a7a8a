/*
 * Builds a quoted CSP source for an inline script: the base64 of its raw SHA-256 bytes, not of hex
 * text.
 */
#include "app/host/csp_hash.hpp"

#include "shared_contracts/digest.hpp"

namespace app::host {

std::string csp_script_hash(std::string_view script_text) {
    auto digest = shared_contracts::sha256(script_text);
    return "'sha256-" +
           shared_contracts::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
           "'";
}

}  // namespace app::host
