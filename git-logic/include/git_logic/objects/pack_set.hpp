#pragma once
// The one lister of a repository's packs: the index files of `<objects>/pack`, each naming the
// pack beside it (`pack-<hex>.idx` for `pack-<hex>.pack`). The object store's pack set (which
// maps each index and pack once, objects/packs.hpp) and the local transport's pack of stored
// entries take the packs from here.
#include <string>
#include <string_view>
#include <vector>

namespace git_logic::objects {

// The pack folder of an objects folder (with or without a trailing '/').
std::string pack_folder_of(std::string_view objects_folder);

// The paths of the pack indexes (`<pack folder>/<name>.idx`, a name before the extension) now
// in the objects folder, sorted; none when the pack folder cannot be read.
std::vector<std::string> pack_index_paths(std::string_view objects_folder);

}  // namespace git_logic::objects
