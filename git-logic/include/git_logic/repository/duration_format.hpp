#pragma once
// Durations as the engine's log lines print them.
#include <chrono>
#include <string>

namespace git_logic::repository {

// The debug form: the largest unit of s, ms, µs, ns in which the value is at least 1, the
// fraction written out exactly with trailing zeros removed (1.5s, 12.345ms, 850µs, 0ns).
std::string format_duration_debug(std::chrono::nanoseconds duration);

// Milliseconds with two decimals ("12.35").
std::string format_millis(std::chrono::nanoseconds duration);

}  // namespace git_logic::repository
