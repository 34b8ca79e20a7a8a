/*
 * Turns nanosecond durations into text: one form picks the largest of s, ms, µs and ns that leaves
 * a non-zero whole part and keeps the digits exact, the other gives milliseconds with two decimals
 * and no unit.
 */
#include "git_logic/repository/duration_format.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace git_logic::repository {
namespace {

// whole + "." + fraction (fraction_digits wide, trailing zeros removed) + unit.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int fraction_digits, const char* unit) {
    if (fraction == 0) return fmt::format("{}{}", whole, unit);
    // Leading zeros hold the place value: 1050 ns leaves fraction 50, padded to "050" and trimmed
    // to "05", giving 1.05µs.
    std::string digits = fmt::format("{:0{}}", fraction, fraction_digits);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}{}", whole, digits, unit);
}

}  // namespace

std::string format_duration_debug(std::chrono::nanoseconds duration) {
    // A negative duration is clamped, so it prints as 0ns.
    const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
    return fmt::format("{}ns", ns);
}

std::string format_millis(std::chrono::nanoseconds duration) {
    return fmt::format("{:.2f}", std::chrono::duration<double, std::milli>(duration).count());
}

}  // namespace git_logic::repository
