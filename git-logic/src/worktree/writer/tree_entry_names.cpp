/*
 * Refuses paths with a component git will not write: an empty one, ".", "..", ".git" in the
 * spellings that letter case or NTFS folds onto it, and .gitmodules as a symbolic link.
 * git_accepts_path walks the path once and hands the name checks a pointer to where a component
 * begins, so those checks must find the component's end themselves. refuse_paths_git_refuses
 * applies the walk to both sides of a list of changes and turns the first refusal into an error.
 */
#include "git_logic/worktree/writer/tree_entry_names.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "git_logic/repository/text_encoding.hpp"

namespace git_logic::worktree {

namespace {

// The name (up to the end of the path) ends here for NTFS: only spaces and dots, then nothing or
// an alternate stream.
bool only_spaces_and_dots(const char* name) {
    // A '/' gives false: the .gitmodules names count only as the last component, the one the mode
    // belongs to.
    for (;; ++name) {
        if (*name == '\0' || *name == ':') return true;
        if (*name != ' ' && *name != '.') return false;
    }
}

// ".git" or "git~1" as NTFS reads the name at `name`.
bool is_ntfs_dotgit(const char* name) {
    const auto is = [](char c, char lower) { return c == lower || c == static_cast<char>(std::toupper(lower)); };
    if (name[0] == '.') {
        if (!is(name[1], 'g') || !is(name[2], 'i') || !is(name[3], 't')) return false;
        name += 4;
    } else if (is(name[0], 'g')) {
        if (!is(name[1], 'i') || !is(name[2], 't') || name[3] != '~' || name[4] != '1') return false;
        name += 5;
    } else {
        return false;
    }
    // Trailing dots and spaces are skipped, so ".git. ./x" is refused, while ".github" stops at
    // the 'h' and passes.
    for (;; ++name) {
        if (*name == '\0' || *name == '/' || *name == '\\' || *name == ':') return true;
        if (*name != '.' && *name != ' ') return false;
    }
}

// ".gitmodules" as NTFS reads the name at `name`: the name itself, its short name "gitmod~1" to
// "~4", or a fall-back short name ("gi7eba~N").
bool is_ntfs_dotgitmodules(const char* name) {
    constexpr std::string_view kName = "gitmodules";
    constexpr std::string_view kShortPrefix = "gi7eba";
    if (name[0] == '.' && ::strncasecmp(name + 1, kName.data(), kName.size()) == 0)
        return only_spaces_and_dots(name + 1 + kName.size());
    // Compares only "gitmod". Each later byte is read after the one before it matched, which keeps
    // the reads inside the string.
    if (::strncasecmp(name, kName.data(), 6) == 0 && name[6] == '~' && name[7] >= '1' && name[7] <= '4')
        return only_spaces_and_dots(name + 8);
    bool saw_tilde = false;
    std::size_t i = 0;
    // The tilde may cut the prefix short: "gi7eba~1" and "gi7e~123" both match. It stands at index
    // 6 at the latest, so the digit after it is name[7] at most and i ends at 8.
    for (; i < 8; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '\0') return false;
        if (saw_tilde) {
            if (c < '0' || c > '9') return false;
        } else if (c == '~') {
            ++i;
            if (name[i] < '1' || name[i] > '9') return false;
            saw_tilde = true;
        } else if (i >= 6 || (c & 0x80) != 0 || std::tolower(c) != kShortPrefix[i]) {
            return false;
        }
    }
    return only_spaces_and_dots(name + i);
}

// A component starting with "." (`rest` is what follows the dot).
bool dot_component_allowed(const char* rest, std::uint32_t mode) {
    if (*rest == '\0' || *rest == '/') return false;  // "."
    // Two dots are refused only as the whole component: "..a" passes.
    if (*rest == '.') return !(rest[1] == '\0' || rest[1] == '/');  // ".."
    if ((rest[0] == 'g' || rest[0] == 'G') && (rest[1] == 'i' || rest[1] == 'I') && (rest[2] == 't' || rest[2] == 'T')) {
        if (rest[3] == '\0' || rest[3] == '/') return false;  // ".git"
        // rest[10] follows the ten letters of "gitmodules" and is read only once they matched. A
        // regular .gitmodules file passes.
        if (S_ISLNK(mode) && ::strncasecmp(rest + 3, "modules", 7) == 0 && (rest[10] == '\0' || rest[10] == '/'))
            return false;
    }
    return true;
}

bool ntfs_refuses(const char* name, std::uint32_t mode) {
    return is_ntfs_dotgit(name) || (S_ISLNK(mode) && is_ntfs_dotgitmodules(name));
}

}  // namespace

namespace {

std::size_t folders_above(std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

bool git_accepts_path(std::string_view path_view, std::uint32_t mode) {
    if (folders_above(path_view) > kMaxTreeDepth) return false;
    const std::string owned(path_view);
    // The walk below ends at the first NUL, so an embedded one would hide the rest of the path
    // from it.
    if (owned.find('\0') != std::string::npos) return false;
    const char* path = owned.c_str();
    // At the start of each component: the NTFS names, then what a component may not be.
    for (bool component_start = true;;) {
        if (component_start) {
            if (ntfs_refuses(path, mode)) return false;
            const char c = *path++;
            // A '/' here means an empty component, as in "/a" or "a//b".
            if (c == '/' || (c == '.' && !dot_component_allowed(path, mode))) return false;
            // The path is empty or ends in '/', which is accepted only with a folder's mode.
            if (c == '\0') return S_ISDIR(mode);
            component_start = false;
            continue;
        }
        const char c = *path++;
        if (c == '\0') return true;
        // NTFS also separates folders at a backslash, so in "a\.git" the name after it gets the
        // NTFS checks.
        if (c == '/') component_start = true;
        else if (c == '\\' && ntfs_refuses(path, mode)) return false;
    }
}

// Expects a path that was refused: the depth is tested again only to choose the message.
shared_contracts::BackendError path_git_refuses(std::string_view path) {
    if (const std::size_t depth = folders_above(path); depth > kMaxTreeDepth)
        return shared_contracts::BackendError::generic(fmt::format(
            "Cannot write '{}...': it lies {} folders deep, and git reads no tree nested deeper than {} "
            "(core.maxTreeDepth), so nothing was changed",
            repository::to_utf8_lossy(path.substr(0, 64)), depth, kMaxTreeDepth));
    return shared_contracts::BackendError::generic(fmt::format(
        "Invalid path '{}': git refuses to write it, so nothing was changed", repository::to_utf8_lossy(path)));
}

// A mode of 0 leaves its side unchecked. A change whose new_mode is 0 is still refused for its old
// path.
shared_contracts::Result<void> refuse_paths_git_refuses(std::span<const TreeChange> changes) {
    for (const TreeChange& change : changes) {
        if ((change.new_mode != 0 && !git_accepts_path(change.path, change.new_mode)) ||
            (change.old_mode != 0 && !git_accepts_path(change.path, change.old_mode)))
            return std::unexpected(path_git_refuses(change.path));
    }
    return {};
}

}  // namespace git_logic::worktree
