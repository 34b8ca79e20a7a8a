#pragma once
// Writing JSON text, compact or in the indented file form, and the generic
// writers of described records, enumerations and tagged unions.
//
//   std::string s = to_json(value);          // compact, declared key order
//   std::string f = to_pretty_json(value);   // 2-space indented file form
//   JsonWriter w(out); write_json(w, value);  // append inside a larger document
#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <cmath>
#include <cstdint>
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

enum class JsonStyle { Compact, Pretty };

// Appends tokens to a text buffer. Strings are escaped the standard way:
// \" \\ \b \f \n \r \t, other controls as \u00xx, everything else as UTF-8; bytes that
// are not valid UTF-8 are written as U+FFFD, so the text is always valid UTF-8.
// Pretty: members on their own lines indented by 2 spaces a level, ": "
// after keys, empty containers as {} and [], no final line break.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out, JsonStyle style = JsonStyle::Compact) : out_(out), style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);

    void null();
    void boolean(bool b);
    void string(std::string_view s);
    void number(std::int64_t v);
    void number(std::uint64_t v);
    void number(std::int32_t v) { number(static_cast<std::int64_t>(v)); }
    void number(std::uint32_t v) { number(static_cast<std::uint64_t>(v)); }
    void number(std::uint16_t v) { number(static_cast<std::uint64_t>(v)); }
    void number(std::uint8_t v) { number(static_cast<std::uint64_t>(v)); }
    void number_f32(float v);   // shortest f32 text; not finite -> null
    void number_f64(double v);  // shortest f64 text; not finite -> null
    // A value already rendered as compact JSON text.
    void raw_value(std::string_view json);

    std::string& out() { return out_; }

private:
    void before_value();
    void newline_indent();

    std::string& out_;
    JsonStyle style_;
    int depth_ = 0;
    bool first_ = true;       // no member written yet in the open container
    bool after_key_ = false;  // the next value completes a key
};

void append_json_string(std::string& out, std::string_view s);

// ---- scalars and library types ----------------------------------------------
inline void write_json(JsonWriter& w, bool v) { w.boolean(v); }
inline void write_json(JsonWriter& w, std::uint8_t v) { w.number(v); }
inline void write_json(JsonWriter& w, std::uint16_t v) { w.number(v); }
inline void write_json(JsonWriter& w, std::uint32_t v) { w.number(v); }
inline void write_json(JsonWriter& w, std::uint64_t v) { w.number(v); }
inline void write_json(JsonWriter& w, std::int32_t v) { w.number(v); }
inline void write_json(JsonWriter& w, std::int64_t v) { w.number(v); }
inline void write_json(JsonWriter& w, float v) { w.number_f32(v); }
inline void write_json(JsonWriter& w, double v) { w.number_f64(v); }
inline void write_json(JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_json(JsonWriter& w, std::string_view v) { w.string(v); }
inline void write_json(JsonWriter& w, const ObjectId& v) { w.string(v.to_hex()); }
inline void write_json(JsonWriter& w, const BranchRef& v) { w.string(v.name); }
inline void write_json(JsonWriter& w, const UtcTime& v) { w.string(format_rfc3339(v)); }
// BackendError: write_json(JsonWriter&, const BackendError&, ErrorKeyOrder) in error.hpp.

template <class T> void write_json(JsonWriter& w, const std::optional<T>& v);
template <class T> void write_json(JsonWriter& w, const std::vector<T>& v);
template <class V> void write_json(JsonWriter& w, const std::map<std::string, V>& m);
template <class E> requires std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value
void write_json(JsonWriter& w, E e);
template <class T> requires boost::describe::has_describe_members<T>::value
void write_json(JsonWriter& w, const T& record);
template <class... A> requires TaggedUnion<std::variant<A...>>
void write_json(JsonWriter& w, const std::variant<A...>& v);

// The name of a described enumerator ("CherryPick").
template <class E>
std::string_view enum_name(E e) {
    std::string_view name = "";
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
        if (D.value == e) name = D.name;
    });
    return name;
}

// The variant name of the alternative a union holds.
template <class... A>
std::string_view variant_name(const std::variant<A...>& v) {
    return std::visit([](const auto& alt) { return std::remove_cvref_t<decltype(alt)>::kName; }, v);
}

namespace json_detail {
template <class T>
constexpr bool kHasFields = boost::mp11::mp_size<boost::describe::describe_members<T, boost::describe::mod_public>>::value != 0;

// The fields of a described record as object members (no braces).
template <class T>
void write_members(JsonWriter& w, const T& record) {
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto D) {
        w.key(D.name);
        write_json(w, record.*D.pointer);
    });
}
}  // namespace json_detail

template <class T>
void write_json(JsonWriter& w, const std::optional<T>& v) {
    if (v) write_json(w, *v);
    else w.null();
}

template <class T>
void write_json(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) write_json(w, e);
    w.end_array();
}

template <class V>
void write_json(JsonWriter& w, const std::map<std::string, V>& m) {
    w.begin_object();
    for (const auto& [k, val] : m) {
        w.key(k);
        write_json(w, val);
    }
    w.end_object();
}

template <class E> requires std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value
void write_json(JsonWriter& w, E e) {
    if constexpr (!JsonEnumTag<E>::key.empty()) {
        w.begin_object();
        w.key(JsonEnumTag<E>::key);
        w.string(enum_name(e));
        w.end_object();
    } else {
        w.string(enum_name(e));
    }
}

template <class T> requires boost::describe::has_describe_members<T>::value
void write_json(JsonWriter& w, const T& record) {
    w.begin_object();
    json_detail::write_members(w, record);
    w.end_object();
}

// One helper per tagging form.
template <class... A> requires TaggedUnion<std::variant<A...>>
void write_json(JsonWriter& w, const std::variant<A...>& v) {
    constexpr UnionForm form = JsonUnion<std::variant<A...>>::form;
    std::visit(
        [&](const auto& alt) {
            using Alt = std::remove_cvref_t<decltype(alt)>;
            if constexpr (form.style == TagStyle::ByKey) {
                w.begin_object();
                w.key(form.tag_key);
                w.string(Alt::kName);
                json_detail::write_members(w, alt);
                w.end_object();
            } else if constexpr (form.style == TagStyle::Adjacent) {
                w.begin_object();
                w.key(form.tag_key);
                w.string(Alt::kName);
                if constexpr (json_detail::kHasFields<Alt>) {
                    w.key("payload");
                    write_json(w, alt);
                }
                w.end_object();
            } else {
                if constexpr (json_detail::kHasFields<Alt>) {
                    w.begin_object();
                    w.key(Alt::kName);
                    write_json(w, alt);
                    w.end_object();
                } else {
                    w.string(Alt::kName);
                }
            }
        },
        v);
}

template <class T>
std::string to_json(const T& value) {
    std::string out;
    JsonWriter w(out);
    write_json(w, value);
    return out;
}

template <class T>
std::string to_pretty_json(const T& value) {
    std::string out;
    JsonWriter w(out, JsonStyle::Pretty);
    write_json(w, value);
    return out;
}

}  // namespace shared_contracts
