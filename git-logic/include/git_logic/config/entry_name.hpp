#pragma once
// The one splitter of configuration entry names.
#include <string_view>

namespace git_logic::config {

// "section.sub.section.key" as libgit2 names an entry (section and key lower-cased, the
// subsection as written, dots and all): the key is what follows the last dot, the subsection
// what lies between the first and the last. No dot: no parts at all.
struct EntryName {
    std::string_view section;
    std::string_view subsection;
    std::string_view key;
    bool has_subsection = false;
};
EntryName split_entry_name(std::string_view name);

}  // namespace git_logic::config
