/*
 * Holds the file system steps from which a state file is read and safely replaced. A save writes a
 * synced temp file next to the target, keeps the old file as a backup, renames the temp over the
 * target and syncs the folder, so a reader meets the old or the new content whole. Reads accept
 * just regular files of bounded size holding valid UTF-8. These functions take no locks
 * themselves; their callers order concurrent saves.
 */
#include "app/persistence/state_file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "shared_contracts/utf8.hpp"

namespace app::persistence {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempSuffixLength = 6;  // the XXXXXX of mkostemp

// The exact length and the alphanumeric ending keep similarly named files from matching: for
// "a.json" an entry must have 6 + 5 + 6 = 17 characters, as "a.json.tmp-Ab12Cd" has.
bool is_temp_of(std::string_view entry, std::string_view name) {
    if (entry.size() != name.size() + kTempInfix.size() + kTempSuffixLength) return false;
    if (!entry.starts_with(name) || entry.substr(name.size(), kTempInfix.size()) != kTempInfix) return false;
    for (const char c : entry.substr(name.size() + kTempInfix.size())) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

}  // namespace

std::string os_error_text(int error) { return std::generic_category().message(error); }

std::optional<std::string> read_text(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer. The type is then
    // checked on the descriptor, so what is checked is what gets read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxStateFileSize) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxStateFileSize) return std::nullopt;  // it grew while being read
    }
    if (!shared_contracts::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Tells an oversized file from the other reasons for which read_text returns nothing. It follows
// links, as read_text does.
bool is_too_large(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uintmax_t>(info.st_size) > kMaxStateFileSize;
}

// Gives the resolved path just for a link that ends at a regular file. A dangling link, or one to
// a folder, yields the name itself, so a rename there replaces the link.
fs::path write_target(const fs::path& name) {
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return name;
    if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return name;
    char* real = ::realpath(name.c_str(), nullptr);
    if (!real) return name;
    fs::path target(real);
    std::free(real);
    return target;
}

std::expected<fs::path, std::string> write_temp_beside(const fs::path& path, std::string_view bytes) {
    // The temp file shares the folder of its target because rename cannot cross file systems.
    const std::string pattern = path.string() + std::string(kTempInfix) + std::string(kTempSuffixLength, 'X');
    std::string name = pattern;
    auto failed = [&](int error) {
        return std::unexpected(fmt::format("Failed to write to temp file {}: {}", name, os_error_text(error)));
    };
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        name = pattern;
        return failed(errno);
    }
    // The error number is passed by value, so close and unlink cannot change it before the message
    // is made.
    auto give_up = [&](int error) {
        ::close(fd);
        ::unlink(name.c_str());
        return failed(error);
    };
    // mkostemp creates the file readable by its owner alone; fchmod sets the mode regardless of
    // the umask.
    if (::fchmod(fd, 0644) != 0) return give_up(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the caller's rename, or a crash could leave the new name
    // on incomplete content.
    if (::fsync(fd) != 0) return give_up(errno);
    // give_up is not used here, as it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(name.c_str());
        return failed(error);
    }
    return fs::path(name);
}

// Call it with the file's save lock held: a temp that a running save is still writing looks just
// like an abandoned one.
void remove_stale_temps(const fs::path& path) {
    const fs::path folder = path.parent_path();
    const std::string name = path.filename().string();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temp_of(entry->d_name, name)) continue;
        // Only regular files: anything else of that name is not ours.
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// Makes a finished rename survive a crash. It is best effort: failures are not reported.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Returns 0 or an error number. The old backup goes first because link refuses an existing name.
// The hard link keeps the old content reachable once the caller renames a new file over the
// original; where linking fails, the content is copied.
int keep_backup(const fs::path& file, const fs::path& backup) {
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return errno;
    if (::link(file.c_str(), backup.c_str()) == 0) return 0;
    std::error_code ec;
    fs::copy_file(file, backup, fs::copy_options::overwrite_existing, ec);
    return ec ? ec.value() : 0;
}

}  // namespace app::persistence
