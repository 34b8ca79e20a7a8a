/*
 * Turns a value into one line of text by appending to a single output string. debug_string creates
 * that string and hands the value to an overload set called append, where the value's static type
 * picks the rendering. Containers, records and variants write their own punctuation and call
 * append again for what they hold, so nesting needs no extra code. Records and enums are walked
 * through their Boost.Describe descriptions.
 */
#pragma once
// Debug renderings for log lines: Name { field: value, ... }, Name(inner),
// ids as 7 digits, texts quoted and escaped, optionals as None / Some(...).
#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "shared_contracts/error.hpp"
#include "shared_contracts/json_forms.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/timestamp.hpp"

namespace shared_contracts {

// The text between double quotes with \" \\ \t \r \n \0 escaped and other
// non-printable characters as \u{hex}.
std::string quote_debug(std::string_view text);

namespace debug_detail {
void append(std::string& out, const std::string& v);
// A string literal passed to append would land here, because pointer to bool is a standard
// conversion and beats building a std::string.
void append(std::string& out, bool v);
void append(std::string& out, std::int64_t v);
void append(std::string& out, std::uint64_t v);
// Without the 32-bit overloads such a call would be ambiguous between the bool, 64-bit and double
// ones.
inline void append(std::string& out, std::uint32_t v) { append(out, static_cast<std::uint64_t>(v)); }
inline void append(std::string& out, std::int32_t v) { append(out, static_cast<std::int64_t>(v)); }
void append(std::string& out, double v);
inline void append(std::string& out, float v) { append(out, static_cast<double>(v)); }
inline void append(std::string& out, const ObjectId& v) { out += v.short_hex(); }
inline void append(std::string& out, const BranchRef& v) { out += debug_string(v); }
inline void append(std::string& out, const BackendError& v) { out += v.debug(); }
void append(std::string& out, const UtcTime& v);

// Declared ahead of all the template bodies: argument-dependent lookup for a std type does not
// search this namespace, so a nested call finds only overloads already declared.
template <class T> void append(std::string& out, const std::optional<T>& v);
template <class T> void append(std::string& out, const std::vector<T>& v);
template <class V> void append(std::string& out, const std::map<std::string, V>& v);
template <class E> requires std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value
void append(std::string& out, E e);
template <class T> requires boost::describe::has_describe_members<T>::value
void append(std::string& out, const T& v);
template <class... A> void append(std::string& out, const std::variant<A...>& v);

// Nesting stays visible: an optional holding an empty optional gives Some(None).
template <class T>
void append(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    append(out, *v);
    out += ')';
}

template <class T>
void append(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        append(out, v[i]);
    }
    out += ']';
}

// Entries come out in the map's key order, and an empty map gives {}.
template <class V>
void append(std::string& out, const std::map<std::string, V>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ", ";
        first = false;
        out += quote_debug(k);
        out += ": ";
        append(out, v);
    }
    out += '}';
}

template <class E> requires std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value
void append(std::string& out, E e) {
    // Each enumerator is tested with no early exit: a value without a described enumerator adds
    // nothing, and two enumerators sharing a value would both be written.
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
        if (D.value == e) out += D.name;
    });
}

template <class T>
void append_fields(std::string& out, const T& v) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    // A record without described public members ends as its bare name, with no braces.
    if constexpr (boost::mp11::mp_size<Members>::value == 0) return;
    out += " { ";
    bool first = true;
    // Fields follow the order of the describe macro, so one left out there is missing here too.
    boost::mp11::mp_for_each<Members>([&](auto D) {
        if (!first) out += ", ";
        first = false;
        out += D.name;
        out += ": ";
        append(out, v.*D.pointer);
    });
    out += " }";
}

template <class T> requires boost::describe::has_describe_members<T>::value
void append(std::string& out, const T& v) {
    out += T::kName;
    append_fields(out, v);
}

template <class... A>
void append(std::string& out, const std::variant<A...>& v) {
    // std::visit throws std::bad_variant_access if the variant is valueless.
    std::visit(
        [&](const auto& alt) {
            using Alt = std::remove_cvref_t<decltype(alt)>;
            out += Alt::kName;
            // A variant that only wraps an argument record: Name(Record { ... }).
            if constexpr (requires { alt.args; }) {
                out += '(';
                append(out, alt.args);
                out += ')';
            } else {
                // An LfsPointer with both ids absent gives LfsPointer { before_oid: None,
                // after_oid: None }.
                append_fields(out, alt);
            }
        },
        v);
}
}  // namespace debug_detail

template <class T>
std::string debug_string(const T& value) {
    std::string out;
    debug_detail::append(out, value);
    return out;
}

}  // namespace shared_contracts
