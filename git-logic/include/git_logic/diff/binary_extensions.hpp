#pragma once
// File extensions whose content is always treated as binary, whatever the bytes say.
#include <optional>
#include <string>
#include <string_view>

namespace git_logic::diff {

// `extension` must already be lower-cased (see lowercase_extension). No extension answers false.
bool is_binary_extension(std::optional<std::string_view> extension);

// The extension of the last path component: the text after its last dot. A name without a dot,
// or whose only dot is its first character (".gitignore"), has none.
std::optional<std::string_view> path_extension(std::string_view path);

// Lower-cases an extension with full Unicode case mapping as far as it can matter for the list
// above (every entry is ASCII); nothing when the text is not valid UTF-8.
std::optional<std::string> lowercase_extension(std::string_view extension);

}  // namespace git_logic::diff
