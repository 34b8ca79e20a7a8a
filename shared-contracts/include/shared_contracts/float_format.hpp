#pragma once
// Shortest round-trip decimal text of floating-point values.
#include <string>

namespace shared_contracts {

// 32-bit: the shortest digits that read back as the same float, laid out as
// 0.0, 1.0, 0.62, 1e-6, 1e13 ... (plain up to 13 integer digits, "0.0000d"
// down to 5 leading zeros, else d.ddde±x). Not finite: "null".
std::string format_f32(float value);
// 64-bit: the same with 16 integer digits and 4 leading zeros.
std::string format_f64(double value);

}  // namespace shared_contracts
