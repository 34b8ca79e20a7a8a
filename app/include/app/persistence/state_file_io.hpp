#pragma once
// The file operations under the state files: reading one whole, writing a temporary file beside
// it, keeping a backup, finding the file a save replaces when the name is a link, and removing
// the temporary files of saves that were killed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app::persistence {

// A state file larger than this is not read (a sane one holds kilobytes; reading and rewriting
// hundreds of megabytes would hold up the start, every command and the exit): it counts as
// unreadable, and is set aside as such.
inline constexpr std::uintmax_t kMaxStateFileSize = 16u * 1024 * 1024;

// The text of the regular file at `path`, read through links (a state file the user linked to a
// file of a dotfiles folder); nothing when anything else stands at the end (a folder, a pipe or
// device, which could block the reader, a dangling link), when it cannot be read, or when it is
// not valid UTF-8, or when it is larger than kMaxStateFileSize.
std::optional<std::string> read_text(const std::filesystem::path& path);

// Whether `path` ends at a regular file larger than kMaxStateFileSize.
bool is_too_large(const std::filesystem::path& path);

// The file a save of `name` replaces: the regular file at the end of the links when `name` is a
// link to one (by its real path), else `name` itself.
std::filesystem::path write_target(const std::filesystem::path& name);

// Writes `bytes` to a new file of its own beside `path` ("<name>.tmp-XXXXXX") and forces them
// to disk; its path, or the error text. Two writers never share a temporary file.
std::expected<std::filesystem::path, std::string> write_temp_beside(const std::filesystem::path& path,
                                                                    std::string_view bytes);

// Removes the temporary files of `path` ("<name>.tmp-XXXXXX") that saves killed before their
// rename left behind. Only with "<name>.lock" held: every save holds it while its temporary file
// exists, so none of them belongs to a live save.
void remove_stale_temps(const std::filesystem::path& path);

void sync_folder(const std::filesystem::path& folder);

// `backup` becomes a copy of `file` (a second link to the same file when both lie on one file
// system), replacing an older backup; the errno on failure.
int keep_backup(const std::filesystem::path& file, const std::filesystem::path& backup);

std::string os_error_text(int error);

}  // namespace app::persistence
