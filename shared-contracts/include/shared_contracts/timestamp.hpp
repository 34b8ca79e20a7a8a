#pragma once
// UTC date-times and their RFC 3339 text form.
#include <chrono>
#include <cstdint>
#include <string>

namespace shared_contracts {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z; the fraction only when it is
// not zero, with 3, 6 or 9 digits. Years outside 0..9999 get a sign.
std::string format_rfc3339(UtcTime t);

UtcTime utc_from_unix_seconds(std::int64_t seconds, std::uint32_t nanos = 0);
UtcTime utc_now();

}  // namespace shared_contracts
