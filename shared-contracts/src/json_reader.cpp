/*
 * Reads parsed JSON values into typed fields and words the errors for those that don't fit. Each
 * read overload checks the kind of the value, then its range or content, and returns an empty
 * Error on success or the message otherwise. The messages are put together by the small helpers at
 * the top, so that all readers describe a wrong value in the same way.
 */
#include "shared_contracts/json_reader.hpp"

#include <fmt/format.h>

#include <cmath>

#include "shared_contracts/debug_format.hpp"
#include "shared_contracts/float_format.hpp"
#include "shared_contracts/ref_names.hpp"

namespace shared_contracts::json_read {

namespace json = boost::json;

// Describes the value found, for the first half of a message. Scalars are shown with their value
// and strings are escaped by quote_debug; arrays and objects are named by kind only, so their
// contents never reach the message.
std::string unexpected(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
        case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
        case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
        case json::kind::double_: return fmt::format("floating point `{}`", format_f64(v.get_double()));
        case json::kind::string: return "string " + quote_debug(std::string_view(v.get_string()));
        case json::kind::array: return "sequence";
        case json::kind::object: return "map";
    }
    return "value";
}

std::string invalid_type(const json::value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

std::string invalid_value(std::string_view unexp, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexp, expected);
}

std::string invalid_length(std::size_t len, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", len, expected);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

// The wording depends on the count: `a`, then `a` or `b`, and from three names on: one of `a`,
// `b`, `c`.
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
    if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
    std::string list;
    if (expected.size() == 1) {
        list = fmt::format("`{}`", expected[0]);
    } else if (expected.size() == 2) {
        list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i) list += ", ";
            list += fmt::format("`{}`", expected[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", name, list);
}

std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
    // Lets callers pass a braced list; the vector is named outright so that the call picks the
    // other overload and not this one again.
    return unknown_variant(name, std::vector<std::string_view>(expected));
}

std::string record_length_expectation(std::string_view record, std::size_t fields) {
    return fmt::format("struct {} with {} element{}", record, fields, fields == 1 ? "" : "s");
}

Error read(const json::value& v, std::string& out, const Ctx&) {
    if (!v.is_string()) return invalid_type(v, "a string");
    // Copied by length, so a NUL byte inside the string is kept; check_read for
    // ResetBranchToRefArgs looks for one afterwards.
    out.assign(v.get_string().data(), v.get_string().size());
    return std::nullopt;
}

Error read(const json::value& v, bool& out, const Ctx&) {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    out = v.get_bool();
    return std::nullopt;
}

namespace {
// Integer in [lo, hi]: a number without fraction or exponent.
template <class I>
Error read_integer(const json::value& v, I& out, std::string_view type_name) {
    // The limits come from the type of `out`, while type_name only serves the message; each caller
    // has to keep the two in step.
    constexpr auto lo = std::numeric_limits<I>::min();
    constexpr auto hi = std::numeric_limits<I>::max();
    if (v.is_int64()) {
        const std::int64_t x = v.get_int64();
        // The sign is tested before the cast to unsigned, as -1 would otherwise turn into a huge
        // number. For u32, 4294967295 fits and 4294967296 is refused. The test against INT64_MAX
        // keeps the upper limit from being cast to a signed type that can't hold it.
        const bool fits = std::is_signed_v<I> ? (x >= static_cast<std::int64_t>(lo) &&
                                                 (hi >= static_cast<std::uint64_t>(INT64_MAX) || x <= static_cast<std::int64_t>(hi)))
                                              : (x >= 0 && static_cast<std::uint64_t>(x) <= static_cast<std::uint64_t>(hi));
        if (!fits) return invalid_value(unexpected(v), type_name);
        out = static_cast<I>(x);
        return std::nullopt;
    }
    // Boost.JSON's parser uses this kind for whole numbers above the int64 range, so
    // 9223372036854775808 arrives here: too large for i64, fine for u64.
    if (v.is_uint64()) {
        const std::uint64_t x = v.get_uint64();
        if (x > static_cast<std::uint64_t>(hi)) return invalid_value(unexpected(v), type_name);
        out = static_cast<I>(x);
        return std::nullopt;
    }
    // A double ends here even when it is whole: 1.0 is a wrong type, not a wrong value.
    return invalid_type(v, type_name);
}
}  // namespace

Error read(const json::value& v, std::uint32_t& out, const Ctx&) { return read_integer(v, out, "u32"); }
Error read(const json::value& v, std::uint64_t& out, const Ctx&) { return read_integer(v, out, "u64"); }
Error read(const json::value& v, std::int64_t& out, const Ctx&) { return read_integer(v, out, "i64"); }

Error read(const json::value& v, double& out, const Ctx&) {
    // Whole numbers are taken too, so 3 reads as 3.0; above 2^53 they may be rounded to the
    // nearest double.
    if (v.is_double()) out = v.get_double();
    else if (v.is_int64()) out = static_cast<double>(v.get_int64());
    else if (v.is_uint64()) out = static_cast<double>(v.get_uint64());
    else return invalid_type(v, "f64");
    // The parser turns 1e400 into infinity, which would be saved as null and
    // make the file unreadable afterwards.
    if (!std::isfinite(out)) return std::string("number out of range");
    return std::nullopt;
}

Error read(const json::value& v, float& out, const Ctx& ctx) {
    double d = 0;
    // Checked here first so that the message says f32; the double reader called below would say
    // f64.
    if (!v.is_number()) return invalid_type(v, "f32");
    if (auto e = read(v, d, ctx)) return e;
    out = static_cast<float>(d);
    return std::nullopt;
}

Error read(const json::value& v, ObjectId& out, const Ctx&) {
    if (!v.is_string()) return invalid_type(v, "a string");
    auto id = ObjectId::from_hex(std::string_view(v.get_string()));
    // from_hex words its own refusal, which is passed on unchanged.
    if (!id) return std::move(id.error());
    out = *id;
    return std::nullopt;
}

Error read(const json::value& v, BranchRef& out, const Ctx&) {
    if (!v.is_string()) return invalid_type(v, "a string");
    const std::string_view name = v.get_string();
    // Tested before the assignment, so a refused name leaves `out` as it was.
    if (auto refusal = ref_name_refusal(name)) return name_refused(name, "reference", *refusal);
    out.name.assign(name);
    return std::nullopt;
}

std::string name_refused(std::string_view name, std::string_view kind, std::string_view refusal) {
    // For the name "a b" and kind "reference" this gives: invalid value: string "a b", expected a
    // reference name git accepts (...), with the refusal in the brackets. The checks in
    // command_args.cpp use it for remotes and revisions.
    return invalid_value("string " + quote_debug(name), fmt::format("a {} name git accepts ({})", kind, refusal));
}

// Accepts null alone, for a value that carries no data; there is nothing to store, so it takes no
// `out`.
Error read_unit_value(const json::value& v) {
    if (v.is_null()) return std::nullopt;
    return invalid_type(v, "unit");
}

}  // namespace shared_contracts::json_read
