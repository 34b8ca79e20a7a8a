#pragma once
// Intra-line highlights of a deleted line and the added line paired with it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace git_logic::diff {

// The changed part [start, end) of `line` against `other`, in code points of `line` (both
// texts valid UTF-8): what is left after the longest common prefix and, counted independently
// from the ends, the longest common suffix. (0, 0) when either text is empty or nothing is left.
std::pair<std::size_t, std::size_t> highlight_range(std::string_view line, std::string_view other);

// The range as the 16-bit fields of the line record hold it: a range starting at or beyond
// 65,535 code points is dropped (0, 0); an end beyond it is cut to 65,535.
std::pair<std::uint16_t, std::uint16_t> stored_highlight(std::pair<std::size_t, std::size_t> range);

}  // namespace git_logic::diff
