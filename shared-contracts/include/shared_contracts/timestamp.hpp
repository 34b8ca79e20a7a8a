#pragma once
// UTC date-times and their RFC 3339 text form.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace shared_contracts {

// Whole seconds since 1970 in 64 bits, as Git dates count them (a count of nanoseconds in 64
// bits ends in 2262), and the nanoseconds within the second.
struct UtcTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;  // below 1'000'000'000

    friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
    UtcTime operator+(std::chrono::nanoseconds offset) const;
};

// YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z; the fraction only when it is
// not zero, with 3, 6 or 9 digits. Years outside 0..9999 get a sign and six digits or more
// (the extended years a JavaScript Date reads).
std::string format_rfc3339(UtcTime t);

UtcTime utc_from_unix_seconds(std::int64_t seconds, std::uint32_t nanos = 0);
UtcTime utc_now();

}  // namespace shared_contracts
