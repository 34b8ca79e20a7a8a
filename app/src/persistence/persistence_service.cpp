#include "app/persistence/persistence_service.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "app/app_paths.hpp"
#include "app/logging.hpp"
#include "app/persistence/blake3.hpp"
#include "shared_contracts/json_reader.hpp"
#include "shared_contracts/json_writer.hpp"
#include "shared_contracts/utf8.hpp"

namespace app::persistence {
namespace fs = std::filesystem;
namespace sc = shared_contracts;

namespace {

spdlog::logger& log() { return target_logger(kPersistenceLogTarget); }

std::string os_error_text(int error) { return std::generic_category().message(error); }

// One lock per state file for the whole process, so that every service instance on the same
// folder orders its loads and saves.
std::mutex& state_file_lock(const fs::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard guard(registry_mutex);
    auto& slot = locks[fs::absolute(path).lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// Held around every load, save and update of one state file: the process's own lock (its
// threads), then an advisory lock on "<file>.lock" beside the file (other processes that share
// the folder). Where no lock file can be made (a read-only folder) loads go on without it; a
// save fails there on its own.
class StateFileLock {
public:
    explicit StateFileLock(const fs::path& path) : in_process_(state_file_lock(path)) {
        const fs::path lock_path = path.string() + ".lock";
        fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            log().warn("Failed to lock {}: {}", lock_path.string(), std::generic_category().message(errno));
            break;
        }
    }
    ~StateFileLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the advisory lock
    }
    StateFileLock(const StateFileLock&) = delete;
    StateFileLock& operator=(const StateFileLock&) = delete;

private:
    std::unique_lock<std::mutex> in_process_;
    int fd_ = -1;
};

// The text of the regular file at `path`; nothing when anything else stands there (a folder, a
// symlink, which is never followed, a pipe or device, which could block the reader), when it
// cannot be read, or when it is not valid UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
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
    }
    if (!sc::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Writes `bytes` to a new file of its own beside `path` ("<name>.tmp-XXXXXX") and forces them
// to disk; its path, or the error text. Two writers never share a temporary file.
std::expected<fs::path, std::string> write_temp_beside(const fs::path& path, std::string_view bytes) {
    const std::string pattern = path.string() + ".tmp-XXXXXX";
    std::string name = pattern;
    auto failed = [&](int error) {
        return std::unexpected(fmt::format("Failed to write to temp file {}: {}", name, os_error_text(error)));
    };
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        name = pattern;
        return failed(errno);
    }
    auto give_up = [&](int error) {
        ::close(fd);
        ::unlink(name.c_str());
        return failed(error);
    };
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
    if (::fsync(fd) != 0) return give_up(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(name.c_str());
        return failed(error);
    }
    return fs::path(name);
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// `backup` becomes a copy of `path` (a second link to the same file when the file system
// allows it), replacing an older backup; the errno on failure.
int keep_backup(const fs::path& path, const fs::path& backup) {
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return errno;
    if (::link(path.c_str(), backup.c_str()) == 0) return 0;
    std::error_code ec;
    fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
    return ec ? ec.value() : 0;
}

template <class Record>
std::optional<Record> parse_record(const std::string& text) {
    auto parsed = sc::read_json_text<Record>(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

fs::path companion(const fs::path& dir, std::string_view file, std::string_view suffix) {
    return dir / (std::string(file) + std::string(suffix));
}

}  // namespace

std::expected<std::shared_ptr<PersistenceService>, std::string> PersistenceService::create() {
    return create_at(application_folder());
}

std::expected<std::shared_ptr<PersistenceService>, std::string> PersistenceService::create_at(fs::path config_dir) {
    std::error_code ec;
    if (!fs::exists(config_dir, ec)) {
        fs::create_directories(config_dir, ec);
        if (ec) return std::unexpected(fmt::format("Failed to create config directory {}: {}", config_dir.string(), ec.message()));
    }
    fs::path avatars = config_dir / "avatars";
    fs::create_directories(avatars, ec);
    if (ec || !fs::is_directory(avatars)) {
        const std::string text = ec ? ec.message() : os_error_text(EEXIST);
        return std::unexpected(fmt::format("Failed to create avatars directory {}: {}", avatars.string(), text));
    }
    return std::shared_ptr<PersistenceService>(new PersistenceService(std::move(config_dir), std::move(avatars)));
}

void PersistenceService::on_set_aside(std::function<void(const SetAsideFile&)> listener) {
    std::lock_guard lock(listener_mutex_);
    set_aside_listener_ = std::move(listener);
}

void PersistenceService::tell_set_aside(const SetAsideFile& set_aside) const {
    std::function<void(const SetAsideFile&)> listener;
    {
        std::lock_guard lock(listener_mutex_);
        listener = set_aside_listener_;
    }
    if (listener) listener(set_aside);
}

template <class Record>
std::optional<Record> PersistenceService::load_locked(std::string_view file) const {
    const fs::path path = config_dir_ / std::string(file);
    const fs::path backup = companion(config_dir_, file, ".bak");

    if (auto text = read_text(path)) {
        if (auto record = parse_record<Record>(*text)) return record;
        log().warn("Failed to parse {}, attempting to use backup.", path.string());
    }
    auto backup_text = read_text(backup);
    std::optional<Record> recovered;
    if (backup_text) {
        recovered = parse_record<Record>(*backup_text);
        if (!recovered) log().warn("Failed to parse backup file {}.", backup.string());
    }
    if (!recovered) {
        log().info("Using default state for {}", file);
        return std::nullopt;
    }
    // The unreadable file (a hand edit, perhaps) is kept before the backup takes its place; when
    // it cannot be moved, it stays as it is and the backup is only used.
    auto kept = set_aside_if_unreadable<Record>(file, " and restored its backup", backup);
    if (!kept) {
        log().error("{}; the backup {} is used but not restored", kept.error(), backup.string());
        return recovered;
    }
    log().info("Successfully recovered state from backup file {}.", backup.string());
    // The backup's bytes go back in place of the file, atomically; a failure leaves the backup,
    // which the next load finds again.
    if (auto temp = write_temp_beside(path, *backup_text)) {
        if (::rename(temp->c_str(), path.c_str()) == 0) {
            sync_folder(config_dir_);
        } else {
            ::unlink(temp->c_str());
        }
    }
    return recovered;
}

template <class Record>
SaveResult PersistenceService::save_locked(std::string_view file, const Record& record) const {
    const fs::path path = config_dir_ / std::string(file);
    const fs::path backup = companion(config_dir_, file, ".bak");
    const std::string bytes = sc::to_pretty_json(record);

    // A file that holds something we cannot read as the record is never overwritten: it is moved
    // aside first, so a hand edit with one missing field does not silently lose the user's data.
    if (auto kept = set_aside_if_unreadable<Record>(file, " before saving over it", std::nullopt); !kept)
        return std::unexpected(kept.error());

    auto temp = write_temp_beside(path, bytes);
    if (!temp) return std::unexpected(temp.error());
    auto fail = [&](std::string text) -> SaveResult {
        ::unlink(temp->c_str());
        return std::unexpected(std::move(text));
    };
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        if (const int error = keep_backup(path, backup); error != 0) {
            return fail(fmt::format("Failed to create backup of {}: {}", file, os_error_text(error)));
        }
    }
    if (::rename(temp->c_str(), path.c_str()) != 0) {
        return fail(fmt::format("Failed to rename temp file to {}: {}", file, os_error_text(errno)));
    }
    sync_folder(config_dir_);
    ::unlink(backup.c_str());
    return {};
}

template <class Record>
Record PersistenceService::load_state_file(std::string_view file, Record fallback) const {
    StateFileLock lock(config_dir_ / std::string(file));
    if (auto record = load_locked<Record>(file)) return std::move(*record);
    return fallback;
}

template <class Record>
SaveResult PersistenceService::save_state_file(std::string_view file, const Record& record) const {
    StateFileLock lock(config_dir_ / std::string(file));
    return save_locked(file, record);
}

template <class Record>
SaveResult PersistenceService::update_state_file(std::string_view file, Record fallback,
                                                 const std::function<bool(Record&)>& change) const {
    StateFileLock lock(config_dir_ / std::string(file));
    Record record = load_locked<Record>(file).value_or(std::move(fallback));
    if (!change(record)) return {};
    return save_locked(file, record);
}

template <class Record>
std::expected<std::optional<fs::path>, std::string> PersistenceService::set_aside_if_unreadable(
    std::string_view file, std::string_view why, std::optional<fs::path> restored_from) const {
    const fs::path path = config_dir_ / std::string(file);
    std::error_code ec;
    // Whatever stands there and is not a readable file of the record goes: a folder or a link
    // (moved as the link itself; what it points at is never read or written) as much as bytes
    // that do not parse.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    auto text = read_text(path);
    if (text && parse_record<Record>(*text)) return std::nullopt;
    const std::int64_t now = unix_clock_ ? unix_clock_() : static_cast<std::int64_t>(std::time(nullptr));
    fs::path kept = companion(config_dir_, file, fmt::format(".corrupt-{}", now));
    // An earlier file set aside in the same second is kept too.
    for (int n = 1; fs::exists(fs::symlink_status(kept, ec)); ++n)
        kept = companion(config_dir_, file, fmt::format(".corrupt-{}-{}", now, n));
    if (::rename(path.c_str(), kept.c_str()) != 0) {
        return std::unexpected(fmt::format("Failed to create backup of {}: {}", file, os_error_text(errno)));
    }
    log().warn("{} could not be read; kept it as {}{}", path.string(), kept.string(), why);
    tell_set_aside(SetAsideFile{path, kept, std::move(restored_from)});
    return kept;
}

template <class Record>
void PersistenceService::set_aside_at_start(std::string_view file) const {
    StateFileLock lock(config_dir_ / std::string(file));
    // With a readable backup the load sets the file aside and restores the backup.
    if (auto backup = read_text(companion(config_dir_, file, ".bak")); backup && parse_record<Record>(*backup)) {
        (void)load_locked<Record>(file);
        return;
    }
    (void)set_aside_if_unreadable<Record>(file, " at start-up", std::nullopt);
}

void PersistenceService::set_aside_unreadable_files() const {
    set_aside_at_start<sc::SettingsState>(kSettingsFile);
    set_aside_at_start<sc::WorkspaceState>(kWorkspaceFile);
    set_aside_at_start<sc::AuthorProfiles>(kAuthorsFile);
}

sc::WorkspaceState PersistenceService::load_workspace() const {
    return load_state_file<sc::WorkspaceState>(kWorkspaceFile, sc::WorkspaceState{});
}
sc::SettingsState PersistenceService::load_settings() const {
    return load_state_file<sc::SettingsState>(kSettingsFile, sc::SettingsState{});
}
sc::AuthorProfiles PersistenceService::load_author_profiles() const {
    return load_state_file<sc::AuthorProfiles>(kAuthorsFile, sc::AuthorProfiles{});
}

SaveResult PersistenceService::save_workspace(const sc::WorkspaceState& state) const {
    return save_state_file(kWorkspaceFile, state);
}
SaveResult PersistenceService::save_settings(const sc::SettingsState& state) const {
    return save_state_file(kSettingsFile, state);
}
SaveResult PersistenceService::save_author_profiles(const sc::AuthorProfiles& profiles) const {
    return save_state_file(kAuthorsFile, profiles);
}

SaveResult PersistenceService::update_settings(const std::function<bool(sc::SettingsState&)>& change) const {
    return update_state_file<sc::SettingsState>(kSettingsFile, sc::SettingsState{}, change);
}
SaveResult PersistenceService::update_workspace(const std::function<bool(sc::WorkspaceState&)>& change) const {
    return update_state_file<sc::WorkspaceState>(kWorkspaceFile, sc::WorkspaceState{}, change);
}
SaveResult PersistenceService::update_author_profiles(const std::function<bool(sc::AuthorProfiles&)>& change) const {
    return update_state_file<sc::AuthorProfiles>(kAuthorsFile, sc::AuthorProfiles{}, change);
}

fs::path PersistenceService::avatar_cache_path(std::string_view avatar_url) const {
    return avatars_dir_ / (blake3_hex(avatar_url) + "_64x64.png");
}

std::optional<std::string> PersistenceService::cached_avatar_path(std::string_view avatar_url) const {
    const fs::path path = avatar_cache_path(avatar_url);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return sc::utf8_lossy(path.string());
}

}  // namespace app::persistence
