#pragma once
// Files of the Git directory written whole: a reader (git, our abort, the same file written by
// another thread) sees the old file or the whole new one, never a part.
#include <filesystem>
#include <string_view>

namespace git_logic::sequencer {

// A rename reaches the disk with the folder that holds it.
void sync_folder(const std::filesystem::path& folder);

// Writes the bytes whole into a temporary file of a unique name beside `file`, forces them to
// disk and renames it onto `file`. An errno on failure, with the temporary file removed; 0 on
// success.
int replace_file_atomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace git_logic::sequencer
