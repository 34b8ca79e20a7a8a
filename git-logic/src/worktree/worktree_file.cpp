/*
 * Classifies working-tree paths and reads regular files whole, up to a size limit. The two readers
 * differ only in how they open the file; both pass the open descriptor to one shared loop, which
 * checks type and size there. Every refusal, be it a failed open, another file type, too many
 * bytes or a read error, comes back as the same empty optional.
 */
#include "git_logic/worktree/worktree_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "git_logic/repository/text_encoding.hpp"
#include "git_logic/worktree/path_obstacles.hpp"

namespace git_logic::worktree {

WorktreeEntryKind worktree_entry_kind(const std::string& full_path) {
    struct stat st {};
    // Any lstat failure counts as Missing, not just ENOENT: a path behind an unsearchable folder
    // gives the same answer. A dangling link is still a SymbolicLink, since lstat does not follow
    // it.
    if (::lstat(full_path.c_str(), &st) != 0) return WorktreeEntryKind::Missing;
    if (S_ISREG(st.st_mode)) return WorktreeEntryKind::RegularFile;
    if (S_ISLNK(st.st_mode)) return WorktreeEntryKind::SymbolicLink;
    if (S_ISDIR(st.st_mode)) return WorktreeEntryKind::Directory;
    return WorktreeEntryKind::Special;
}

namespace {

std::optional<std::string> read_open_file(int fd, std::uint64_t limit) {
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit) {
        // A file that grows while it is read is cut at the limit and refused.
        std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
        std::size_t got = 0;
        bool failed = false;
        for (;;) {
            if (got == data.size()) {
                // The buffer starts one byte larger than the file, so an unchanged file meets its
                // end without growing it. With limit 100 and a 10-byte file that keeps growing,
                // the buffer goes from 11 to 101 bytes; once 101 are read the loop stops, and `got
                // <= limit` turns the result down.
                if (data.size() > limit) break;
                data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, data.size() * 2 + 4096)));
            }
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (!failed && got <= limit) {
            data.resize(got);
            out = std::move(data);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> read_regular_file(const std::string& full_path, std::uint64_t limit) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is checked on the open
    // descriptor, so a file swapped for something else meanwhile is refused all the same.
    const UniqueFd fd(::open(full_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    return read_open_file(fd.get(), limit);
}

std::optional<std::string> read_regular_file_beneath(int root, std::string_view path, std::uint64_t limit) {
    const UniqueFd fd = open_regular_file_beneath(root, path);
    if (!fd) return std::nullopt;
    return read_open_file(fd.get(), limit);
}

shared_contracts::BackendError special_file_error(std::string_view path) {
    return shared_contracts::BackendError::generic(
        fmt::format("Cannot read '{}': it is not a regular file or a symbolic link", repository::to_utf8_lossy(path)));
}

}  // namespace git_logic::worktree
