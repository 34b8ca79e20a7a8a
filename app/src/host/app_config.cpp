#include "app/host/app_config.hpp"

#include <fmt/format.h>

namespace app::host {

std::string base_content_security_policy() {
    // WebKitGTK addresses a custom scheme only as "<scheme>://localhost/...": that is the
    // scheme's own origin, listed beside the bare scheme source.
    return fmt::format(
        "default-src 'self'; "
        "connect-src 'self' {0}: {0}://localhost; "
        "img-src 'self' {1}: {1}://localhost data:; "
        "style-src 'self' 'unsafe-inline'",
        kDiffScheme, kAssetScheme);
}

}  // namespace app::host
