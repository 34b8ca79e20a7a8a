/*
 * Writes floating-point numbers as the shortest decimal text that reads back as the same value.
 * std::to_chars finds the digits, and format_shortest lays them out again with its own limits for
 * plain and scientific form.
 */
#include "shared_contracts/float_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace shared_contracts {

namespace {

// Lays out the shortest digits d (value = 0.d x 10^p). Plain form for p up to
// max_p, "0.000d" for p down to min_p, scientific otherwise.
template <class F>
std::string format_shortest(F value, int max_p, int min_p) {
    if (!std::isfinite(value)) return "null";
    std::string out;
    if (std::signbit(value)) out += '-';
    // Tested after the sign, so negative zero gives "-0.0".
    if (value == 0) return out + "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // d.ddde±xx
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // std::from_chars does not accept a leading plus sign.
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    const int n = static_cast<int>(digits.size());
    // Scientific form has one digit before the point, 0.d has none, hence the 1.
    const int p = exp10 + 1;
    // 1500 has digits "15" and p = 4, so two zeros follow: "1500.0".
    if (n <= p && p <= max_p) {
        out += digits;
        out.append(static_cast<std::size_t>(p - n), '0');
        out += ".0";
    } else if (1 <= p && p <= max_p) {
        out.append(digits, 0, static_cast<std::size_t>(p));
        out += '.';
        out.append(digits, static_cast<std::size_t>(p));
    } else if (min_p <= p && p <= 0) {
        // 0.00015 has p = -3: three zeros, then "15".
        out += "0.";
        out.append(static_cast<std::size_t>(-p), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        // 1e16 has p = 17, above the limit of 16 for doubles, and gives "1e16".
        out += std::to_string(p - 1);
    }
    return out;
}

}  // namespace

// Stays a float throughout: widened to double, 0.1f would print as 0.10000000149011612.
std::string format_f32(float value) { return format_shortest(value, 13, -5); }
std::string format_f64(double value) { return format_shortest(value, 16, -4); }

}  // namespace shared_contracts
