#pragma once
// The names of references and remotes git accepts, checked where a name enters from the page so
// that no command acts on a name cut short (a NUL ends it for libgit2) or one git would refuse.
#include <optional>
#include <string>
#include <string_view>

namespace shared_contracts {

// Why `git check-ref-format --allow-onelevel` refuses `name` ("it is empty", "it contains a NUL
// byte", "it contains `..`", "it contains `@{`", "a component ends with `.lock`", ...), or nothing
// when git takes it.
std::optional<std::string> ref_name_refusal(std::string_view name);

// Why git refuses `name` as a remote's name (it does when refs/remotes/<name>/x is no reference
// name), or nothing.
std::optional<std::string> remote_name_refusal(std::string_view name);

}  // namespace shared_contracts
