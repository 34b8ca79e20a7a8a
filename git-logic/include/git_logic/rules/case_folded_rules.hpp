#pragma once
// Attribute patterns as git matches them with core.ignorecase=true: ASCII letters of either case
// match each other (git's wildmatch with WM_CASEFOLD, and its case-blind compare of a literal
// pattern). libgit2 matches attribute patterns by case whatever the setting, so each pattern is
// handed to it in a form that spells out what git's folded match takes: "F" as "[fF]", "[a-c]"
// as "[aAbBcC]", "[[:upper:]]" and "[[:lower:]]" as "[[:alpha:]]". git lowers the path but not a
// letter escaped or in a bracket expression, so "\F" and "[F]" match nothing (a rule that can
// reach no path is left out) and "[!F]" any character. What the rules set, and macro definitions,
// are left as they are.
#include <optional>
#include <string>
#include <string_view>

namespace git_logic::rules {

// `rules`, in the form rules/attributes_text.hpp hands to libgit2 (one rule a line, the pattern
// up to the first blank not escaped), with every pattern matching either case.
std::string case_folded_rules(std::string_view rules);

// For each rule of `rules` whose pattern git's folded match takes to no path, that rule with its
// pattern as written and every attribute it names unspecified: below rules that libgit2 reads by
// case (the system's attributes file) and above them, it stops each from setting anything where
// git's folded rule sets nothing, and leaves every other rule's word standing.
std::string unspecified_where_unreached(std::string_view rules);

// One pattern of that form as git's folded match takes it; nothing where it can match no path.
std::optional<std::string> case_folded_pattern(std::string_view pattern);

}  // namespace git_logic::rules
