#include "shared_contracts/timestamp.hpp"

#include <fmt/format.h>

namespace shared_contracts {

std::string format_rfc3339(UtcTime t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const auto in_day = t - day;  // non-negative
    const auto secs = floor<seconds>(in_day);
    const auto nanos = static_cast<long long>((in_day - secs).count());
    const hh_mm_ss<seconds> hms{secs};

    std::string out;
    const int y = static_cast<int>(ymd.year());
    if (y < 0) out += fmt::format("-{:04}", -y);
    else if (y > 9999) out += fmt::format("+{}", y);
    else out += fmt::format("{:04}", y);
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    out += 'Z';
    return out;
}

UtcTime utc_from_unix_seconds(std::int64_t seconds, std::uint32_t nanos) {
    return UtcTime{std::chrono::seconds{seconds} + std::chrono::nanoseconds{nanos}};
}

UtcTime utc_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace shared_contracts
