#pragma once
// libvips, started once per process for the pictures the application decodes and draws.
#include <string>

namespace app::persistence {

// Starts libvips on first use (nothing kept in its operation cache); false when it cannot start.
bool vips_ready();
// libvips's pending error text, trimmed, and the buffer cleared ("unknown error" when empty).
std::string vips_message();

}  // namespace app::persistence
