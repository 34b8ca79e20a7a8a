#pragma once
// How each tagged enumeration is written and read. Every variant alternative
// is a struct with `static constexpr std::string_view kName` (the variant
// name) and BOOST_DESCRIBE_STRUCT fields; the union itself is a std::variant
// that names its tagging form by specialising JsonUnion.
#include <boost/describe.hpp>

#include <string_view>

namespace shared_contracts {

enum class TagStyle {
    ByKey,     // {"<key>":"Name", fields...}              (key "type" or "status")
    Adjacent,  // {"type":"Name","payload":{fields...}}
    External,  // "Name" for a unit variant, else {"Name":{fields...}}
};

struct UnionForm {
    TagStyle style;
    std::string_view tag_key;  // ByKey / Adjacent: the tag key
    std::string_view name;     // the union's own name, used in reader errors
};

// Specialise for each union: `static constexpr UnionForm form{...};`
template <class V>
struct JsonUnion;

template <class V>
concept TaggedUnion = requires { JsonUnion<V>::form; };

// Enumerations described with BOOST_DESCRIBE_ENUM are written as the plain
// string of their name, unless JsonEnumTag gives a tag key: then as {"<key>":"Name"}.
template <class E>
struct JsonEnumTag {
    static constexpr std::string_view key{};
};

// A variant without fields.
#define SC_UNIT_VARIANT(Name)                                       \
    struct Name {                                                   \
        static constexpr std::string_view kName = #Name;            \
        friend bool operator==(const Name&, const Name&) = default; \
    };                                                              \
    BOOST_DESCRIBE_STRUCT(Name, (), ())

// Records: `static constexpr std::string_view kName` is the record name that
// reader errors use ("struct CommitMessage").
#define SC_RECORD_NAME(Name) static constexpr std::string_view kName = #Name;

}  // namespace shared_contracts
