/*
 * Decides whether git would accept a reference or remote name, and returns the reason for refusing
 * it or nullopt when it is acceptable. A name is first scanned byte by byte for forbidden
 * characters and pairs, then split at slashes for the rules on components. The first rule broken
 * gives the reason.
 */
#include "shared_contracts/ref_names.hpp"

#include <fmt/format.h>

namespace shared_contracts {

namespace {

// The rules git applies to one component between slashes.
std::optional<std::string> component_refusal(std::string_view component) {
    if (component.empty()) return "it holds an empty component (`//`, or `/` at either end)";
    if (component.front() == '.') return "a component begins with `.`";
    if (component.ends_with(".lock")) return "a component ends with `.lock`";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ref_name_refusal(std::string_view name) {
    if (name.empty()) return "it is empty";
    if (name == "@") return "it is `@`";
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == 0) return "it contains a NUL byte";
        if (c < 0x20 || c == 0x7f) return "it contains a control character";
        if (c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' || c == '\\')
            return fmt::format("it contains `{}`", static_cast<char>(c));
        // The length check keeps the look at the next byte inside the name.
        if (c == '.' && i + 1 < name.size() && name[i + 1] == '.') return "it contains `..`";
        if (c == '@' && i + 1 < name.size() && name[i + 1] == '{') return "it contains `@{`";
    }
    if (name.back() == '.') return "it ends with `.`";
    for (std::size_t start = 0;;) {
        const std::size_t slash = name.find('/', start);
        // For the last component slash is npos, and substr cuts the huge length down to what is
        // left. A name ending in a slash leaves an empty last component, which is refused: "a/"
        // gives "a", then "".
        if (auto refusal = component_refusal(name.substr(start, slash - start))) return refusal;
        if (slash == std::string_view::npos) return std::nullopt;
        start = slash + 1;
    }
}

std::optional<std::string> remote_name_refusal(std::string_view name) {
    if (name.empty()) return "it is empty";
    // A remote's name is judged as it will stand inside a reference, so rules about the whole name
    // do not apply to it: "origin." passes because /x follows, while "a.lock" is refused as a
    // component.
    return ref_name_refusal(fmt::format("refs/remotes/{}/x", name));
}

}  // namespace shared_contracts
