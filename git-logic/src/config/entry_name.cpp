/*
 * Splits a dotted configuration name at its first and last dots, so dots within the subsection
 * survive: "submodule.a.b.path" gives "submodule", "a.b" and "path".
 */
#include "git_logic/config/entry_name.hpp"

namespace git_logic::config {

EntryName split_entry_name(std::string_view name) {
    EntryName out;
    const auto first = name.find('.');
    const auto last = name.rfind('.');
    if (first == std::string_view::npos) return out;
    out.section = name.substr(0, first);
    out.key = name.substr(last + 1);
    if (last > first) {
        out.subsection = name.substr(first + 1, last - first - 1);
        out.has_subsection = true;
    }
    return out;
}

}  // namespace git_logic::config
