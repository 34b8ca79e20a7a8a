/*
 * Does arithmetic on UTC times and prints them in RFC 3339 form, including times before 1970 and
 * years beyond four digits. Seconds may be negative, but nanos counts forward from them and stays
 * below one second. Divisions therefore round down, not toward zero, which keeps the time of day
 * and the nanoseconds non-negative.
 */
#include "shared_contracts/timestamp.hpp"

#include <fmt/format.h>

namespace shared_contracts {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Plain division cuts toward zero, so 1 is taken off when there is a remainder and the signs
// differ: floor_div(-1, 86400) is -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The proleptic Gregorian date of a day counted from 1970-01-01, over the whole 64-bit range of
// days a 64-bit count of seconds reaches (std::chrono::year stops at 32767).
CivilDate civil_from_days(std::int64_t z) {
    // Years are counted from 1 March here, which puts the leap day at the end. Day 0 becomes
    // 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and year 369
    // + 1600 + 1 = 1970.
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);              // [0, 146096]
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
    const std::uint64_t mp = (5 * doy + 2) / 153;                               // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

UtcTime UtcTime::operator+(std::chrono::nanoseconds offset) const {
    // Whole seconds are split off the offset first, so the sum stays small and carries -1, 0 or 1
    // second. Adding -500 ms to 5 s and 200,000,000 ns makes total -300,000,000, giving 4 s and
    // 700,000,000 ns.
    const std::int64_t total = static_cast<std::int64_t>(nanos) + offset.count() % kNanosPerSecond;
    return UtcTime{seconds + offset.count() / kNanosPerSecond + floor_div(total, kNanosPerSecond),
                   static_cast<std::uint32_t>(total - floor_div(total, kNanosPerSecond) * kNanosPerSecond)};
}

std::string format_rfc3339(UtcTime t) {
    // One second before 1970 is day -1 with 86399 seconds in it, printed as 1969-12-31T23:59:59Z.
    const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
    const std::int64_t in_day = t.seconds - days * kSecondsPerDay;  // non-negative
    const CivilDate date = civil_from_days(days);
    const std::int64_t nanos = t.nanos;

    std::string out;
    // Years outside 0 to 9999 carry a sign and at least six digits: -1 prints as -000001 and 12026
    // as +012026.
    if (date.year < 0) out += fmt::format("-{:06}", -date.year);
    else if (date.year > 9999) out += fmt::format("+{:06}", date.year);
    else out += fmt::format("{:04}", date.year);
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, in_day / 3600, in_day / 60 % 60,
                       in_day % 60);
    if (nanos != 0) {
        // The shortest of 3, 6 or 9 digits that loses nothing: 500,000,000 gives .500 and 1,500
        // gives .000001500.
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    out += 'Z';
    return out;
}

// Going through operator+ carries nanos of a second or more into the seconds.
UtcTime utc_from_unix_seconds(std::int64_t seconds, std::uint32_t nanos) { return UtcTime{seconds, 0} + std::chrono::nanoseconds{nanos}; }

UtcTime utc_now() {
    using namespace std::chrono;
    const auto now = time_point_cast<nanoseconds>(system_clock::now());
    const auto whole = floor<std::chrono::seconds>(now);
    return UtcTime{whole.time_since_epoch().count(), static_cast<std::uint32_t>((now - whole).count())};
}

}  // namespace shared_contracts
