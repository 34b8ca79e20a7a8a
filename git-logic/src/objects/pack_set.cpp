#include "git_logic/objects/pack_set.hpp"

#include <dirent.h>

#include <algorithm>

namespace git_logic::objects {

std::string pack_folder_of(std::string_view objects_folder) {
    std::string folder(objects_folder);
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + "pack";
}

std::vector<std::string> pack_index_paths(std::string_view objects_folder) {
    const std::string folder = pack_folder_of(objects_folder);
    std::vector<std::string> paths;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return paths;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.size() > 4 && name.ends_with(".idx")) paths.push_back(folder + "/" + std::string(name));
    }
    ::closedir(dir);
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace git_logic::objects
