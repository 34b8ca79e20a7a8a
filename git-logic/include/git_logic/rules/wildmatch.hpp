#pragma once
// git's pattern matcher (wildmatch), as the ignore rules match names with it.
#include <string_view>

namespace git_logic::rules {

// Whether `text` matches `pattern`: "*", "?", "[...]" (with "[:class:]" names), "\" escapes,
// and, where `pathname` is set, "*" and "?" stop at "/" while "**" spans folders. `casefold`:
// ASCII letters match either case.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname, bool casefold);

// Whether `c` has a meaning of its own in a pattern.
inline bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// `c` with an ASCII capital turned into its small letter, as a case-folded match compares.
inline unsigned char ascii_fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace git_logic::rules
