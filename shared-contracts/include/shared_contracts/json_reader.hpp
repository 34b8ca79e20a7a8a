#pragma once
// Reading records from JSON values with the standard reader messages:
//   invalid type: null, expected a string
//   invalid type: floating point `3.0`, expected u32
//   invalid value: integer `-1`, expected u32
//   invalid length 1, expected struct CommitMessage with 2 elements
//   missing field `title`
//   unknown variant `abort`, expected one of `Abort`, `ContinueAfterInMemResolution`, ...
//   duplicate field `theme`
//
//   ReadResult<CherryPickArgs> r = read_json<CherryPickArgs>(value);
//   ReadResult<SettingsState> s = read_json_text<SettingsState>(file_text);
//
// Records: an object (unknown keys skipped, required fields enforced, optional
// fields may be missing or null) or an array of all field values in order.
// Tagged unions: an object whose tag key names the variant (ByKey form only),
// or an array [name, fields...]. Plain enums: "Name" or {"Name":null}.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "shared_contracts/json_forms.hpp"
#include "shared_contracts/object_id.hpp"

namespace shared_contracts {

template <class T>
using ReadResult = std::expected<T, std::string>;

namespace json_read {

// How a value was reached: inside the fields of a tagged union, a nested
// union may also name its variant by position.
struct Ctx {
    bool inside_tagged = false;
};

using Error = std::optional<std::string>;  // nullopt = success

// Message builders.
std::string unexpected(const boost::json::value& v);  // "null", "integer `5`", "map", ...
std::string invalid_type(const boost::json::value& v, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);
std::string record_length_expectation(std::string_view record, std::size_t fields);  // "struct X with 2 elements"
// "invalid value: string \"a..b\", expected a reference name git accepts (it contains `..`)"
std::string name_refused(std::string_view name, std::string_view kind, std::string_view refusal);

// Scalars and library types.
Error read(const boost::json::value& v, std::string& out, const Ctx&);
Error read(const boost::json::value& v, bool& out, const Ctx&);
Error read(const boost::json::value& v, std::uint32_t& out, const Ctx&);
Error read(const boost::json::value& v, std::uint64_t& out, const Ctx&);
Error read(const boost::json::value& v, std::int64_t& out, const Ctx&);
Error read(const boost::json::value& v, double& out, const Ctx&);
Error read(const boost::json::value& v, float& out, const Ctx&);
Error read(const boost::json::value& v, ObjectId& out, const Ctx&);
Error read(const boost::json::value& v, BranchRef& out, const Ctx&);

template <class T> Error read(const boost::json::value& v, std::optional<T>& out, const Ctx&);
template <class T> Error read(const boost::json::value& v, std::vector<T>& out, const Ctx&);
template <class V> Error read(const boost::json::value& v, std::map<std::string, V>& out, const Ctx&);
template <class E> requires std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value
Error read(const boost::json::value& v, E& out, const Ctx&);
template <class T> requires boost::describe::has_describe_members<T>::value
Error read(const boost::json::value& v, T& out, const Ctx&);
template <class... A> requires TaggedUnion<std::variant<A...>>
Error read(const boost::json::value& v, std::variant<A...>& out, const Ctx&);

template <class T>
Error read(const boost::json::value& v, std::optional<T>& out, const Ctx& ctx) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T inner{};
    if (auto e = read(v, inner, ctx)) return e;
    out = std::move(inner);
    return std::nullopt;
}

template <class T>
Error read(const boost::json::value& v, std::vector<T>& out, const Ctx& ctx) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
        T item{};
        if (auto err = read(e, item, ctx)) return err;
        out.push_back(std::move(item));
    }
    return std::nullopt;
}

template <class V>
Error read(const boost::json::value& v, std::map<std::string, V>& out, const Ctx& ctx) {
    if (!v.is_object()) return invalid_type(v, "a map");
    out.clear();
    for (const auto& kv : v.get_object()) {
        V item{};
        if (auto err = read(kv.value(), item, ctx)) return err;
        out.insert_or_assign(std::string(kv.key()), std::move(item));  // a repeated key keeps the later value
    }
    return std::nullopt;
}

template <class E>
std::vector<std::string_view> enum_names() {
    std::vector<std::string_view> names;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) { names.push_back(D.name); });
    return names;
}

template <class E>
bool enum_from_name(std::string_view name, E& out) {
    bool found = false;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
        if (!found && name == D.name) {
            out = D.value;
            found = true;
        }
    });
    return found;
}

Error read_unit_value(const boost::json::value& v);  // null only: the value of {"Name":null}

template <class E> requires std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value
Error read(const boost::json::value& v, E& out, const Ctx&) {
    std::string_view name;
    const boost::json::value* content = nullptr;
    if (v.is_string()) {
        name = v.get_string();
    } else if (v.is_object()) {
        const auto& obj = v.get_object();
        if (obj.size() != 1) return invalid_value("map", "map with a single key");
        name = obj.begin()->key();
        content = &obj.begin()->value();
    } else {
        return invalid_type(v, "string or map");
    }
    if (!enum_from_name(name, out)) return unknown_variant(name, enum_names<E>());
    if (content) return read_unit_value(*content);
    return std::nullopt;
}

template <class T>
constexpr std::size_t field_count() {
    return boost::mp11::mp_size<boost::describe::describe_members<T, boost::describe::mod_public>>::value;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads the fields of a record from an object; `skip_key` (the tag key of a
// union) is not a field. Missing required fields fail in declared order.
template <class T>
Error read_members(const boost::json::object& obj, T& out, const Ctx& ctx, std::string_view skip_key = {}) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    constexpr std::size_t n = boost::mp11::mp_size<Members>::value;
    bool seen[n > 0 ? n : 1] = {};
    for (const auto& kv : obj) {
        std::string_view key = kv.key();
        if (!skip_key.empty() && key == skip_key) continue;
        Error err;
        bool matched = false;
        std::size_t i = 0;
        boost::mp11::mp_for_each<Members>([&](auto D) {
            if (!matched && key == D.name) {
                matched = true;
                seen[i] = true;
                err = read(kv.value(), out.*D.pointer, ctx);
            }
            ++i;
        });
        if (err) return err;
    }
    Error missing;
    std::size_t i = 0;
    boost::mp11::mp_for_each<Members>([&](auto D) {
        if (!missing && !seen[i]) {
            using F = std::remove_cvref_t<decltype(out.*D.pointer)>;
            if constexpr (IsOptional<F>::value) (out.*D.pointer).reset();
            else missing = missing_field(D.name);
        }
        ++i;
    });
    return missing;
}

// Reads the fields of a record from array elements [first, end).
template <class T>
Error read_members_seq(const boost::json::array& arr, std::size_t first, T& out, const Ctx& ctx,
                       std::string_view expectation) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    Error err;
    std::size_t i = 0;
    boost::mp11::mp_for_each<Members>([&](auto D) {
        if (err) return;
        if (first + i >= arr.size()) {
            err = invalid_length(i, expectation);
            return;
        }
        err = read(arr[first + i], out.*D.pointer, ctx);
        ++i;
    });
    if (err) return err;
    if (arr.size() > first + i) return invalid_length(arr.size() - first, "fewer elements in array");
    return std::nullopt;
}

// A record whose fields have rules beyond their JSON form declares, beside it,
// `std::optional<std::string> check_read(const T&)`: the reason it refuses the record once read.
template <class T> requires boost::describe::has_describe_members<T>::value
Error read(const boost::json::value& v, T& out, const Ctx& ctx) {
    Error err;
    if (v.is_object()) err = read_members(v.get_object(), out, ctx);
    else if (v.is_array())
        err = read_members_seq(v.get_array(), 0, out, ctx, record_length_expectation(T::kName, field_count<T>()));
    else return invalid_type(v, std::string("struct ").append(T::kName));
    if constexpr (requires { check_read(out); })
        if (!err) err = check_read(out);
    return err;
}

template <class... A>
std::vector<std::string_view> variant_names() {
    return {A::kName...};
}

// Picks the alternative named `name` (or at position `index`) and reads its fields.
template <std::size_t I = 0, class... A>
void emplace_alternative(std::variant<A...>& out, std::size_t index) {
    if constexpr (I < sizeof...(A)) {
        if (I == index) out.template emplace<I>();
        else emplace_alternative<I + 1>(out, index);
    }
}

template <class... A> requires TaggedUnion<std::variant<A...>>
Error read(const boost::json::value& v, std::variant<A...>& out, const Ctx& ctx) {
    constexpr UnionForm form = JsonUnion<std::variant<A...>>::form;
    static_assert(form.style == TagStyle::ByKey, "only unions tagged by a key are read");
    const std::vector<std::string_view> names = variant_names<A...>();
    const boost::json::value* tag = nullptr;
    if (v.is_object()) {
        tag = v.get_object().if_contains(form.tag_key);
        if (!tag) return missing_field(form.tag_key);
    } else if (v.is_array()) {
        if (v.get_array().empty()) return missing_field(form.tag_key);
        tag = &v.get_array()[0];
    } else {
        return invalid_type(v, std::string("internally tagged enum ").append(form.name));
    }
    std::size_t index = names.size();
    if (tag->is_string()) {
        std::string_view name = tag->get_string();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) index = i;
        if (index == names.size()) return unknown_variant(name, names);
    } else if (ctx.inside_tagged && (tag->is_uint64() || (tag->is_int64() && tag->get_int64() >= 0))) {
        std::uint64_t pos = tag->is_uint64() ? tag->get_uint64() : static_cast<std::uint64_t>(tag->get_int64());
        if (pos >= names.size())
            return invalid_value(unexpected(*tag), "variant index 0 <= i < " + std::to_string(names.size()));
        index = static_cast<std::size_t>(pos);
    } else {
        return invalid_type(*tag, "variant identifier");
    }
    emplace_alternative(out, index);
    Ctx inner{true};
    return std::visit(
        [&](auto& alt) -> Error {
            using Alt = std::remove_cvref_t<decltype(alt)>;
            if constexpr (field_count<Alt>() == 0) {
                return std::nullopt;  // a variant without fields ignores other keys
            } else if (v.is_object()) {
                return read_members(v.get_object(), alt, inner, form.tag_key);
            } else {
                return read_members_seq(v.get_array(), 1, alt, inner,
                                        record_length_expectation(Alt::kName, field_count<Alt>()));
            }
        },
        out);
}

}  // namespace json_read

// Reads a T from a parsed JSON value (the IPC arguments, the "state" argument).
template <class T>
ReadResult<T> read_json(const boost::json::value& v) {
    T out{};
    if (auto err = json_read::read(v, out, json_read::Ctx{})) return std::unexpected(std::move(*err));
    return out;
}

// Parses a whole text: exactly one JSON value, nothing but white space after
// it. A key given twice in one object fails with "duplicate field `k`",
// except in the objects held by the keys listed in `map_keys` (maps whose
// repeated names keep the later value). Syntax errors name the line and column.
ReadResult<boost::json::value> parse_json_text(std::string_view text,
                                               std::initializer_list<std::string_view> map_keys = {"panel_sizes"});

template <class T>
ReadResult<T> read_json_text(std::string_view text,
                             std::initializer_list<std::string_view> map_keys = {"panel_sizes"}) {
    auto v = parse_json_text(text, map_keys);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_json<T>(*v);
}

}  // namespace shared_contracts
