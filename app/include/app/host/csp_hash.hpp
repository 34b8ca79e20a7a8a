#pragma once
// The script hashes of the page's content security policy.
#include <string>
#include <string_view>

namespace app::host {

// "'sha256-<base64 of the digest>'", the form a CSP source list takes.
std::string csp_script_hash(std::string_view script_text);

}  // namespace app::host
