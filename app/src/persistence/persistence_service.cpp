#include "app/persistence/persistence_service.hpp"

#include <fcntl.h>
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

// The file's text; nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(buffer).str();
    if (!sc::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Writes `bytes` to `path` (created or truncated) and forces them to disk; the errno on failure.
int write_and_sync(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    if (::close(fd) != 0) return errno;
    return 0;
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

template <class Record>
Record PersistenceService::load_state_file(std::string_view file, Record fallback) const {
    const fs::path path = config_dir_ / std::string(file);
    const fs::path backup = companion(config_dir_, file, ".bak");
    std::lock_guard guard(state_file_lock(path));

    if (auto text = read_text(path)) {
        if (auto record = parse_record<Record>(*text)) return std::move(*record);
        log().warn("Failed to parse {}, attempting to use backup.", path.string());
    }
    if (auto text = read_text(backup)) {
        if (auto record = parse_record<Record>(*text)) {
            log().info("Successfully recovered state from backup file {}.", backup.string());
            // Put the backup's bytes back in place of the file, atomically; a failure leaves the
            // backup, which the next load finds again.
            const fs::path temp = companion(config_dir_, file, ".tmp");
            if (write_and_sync(temp, *text) == 0 && ::rename(temp.c_str(), path.c_str()) == 0) sync_folder(config_dir_);
            return std::move(*record);
        }
        log().warn("Failed to parse backup file {}.", backup.string());
    }
    log().info("Using default state for {}", file);
    return fallback;
}

template <class Record>
SaveResult PersistenceService::save_state_file(std::string_view file, const Record& record) const {
    const fs::path path = config_dir_ / std::string(file);
    const fs::path backup = companion(config_dir_, file, ".bak");
    const fs::path temp = companion(config_dir_, file, ".tmp");
    std::lock_guard guard(state_file_lock(path));

    const std::string bytes = sc::to_pretty_json(record);

    // A file that holds something we cannot read as the record is never overwritten: it is moved
    // aside first, so a hand edit with one missing field does not silently lose the user's data.
    if (auto kept = set_aside_if_unreadable<Record>(file, " before saving over it"); !kept)
        return std::unexpected(kept.error());

    if (const int error = write_and_sync(temp, bytes); error != 0) {
        return std::unexpected(fmt::format("Failed to write to temp file {}: {}", temp.string(), os_error_text(error)));
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        if (const int error = keep_backup(path, backup); error != 0) {
            return std::unexpected(fmt::format("Failed to create backup of {}: {}", file, os_error_text(error)));
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return std::unexpected(fmt::format("Failed to rename temp file to {}: {}", file, os_error_text(errno)));
    }
    sync_folder(config_dir_);
    ::unlink(backup.c_str());
    return {};
}

template <class Record>
std::expected<std::optional<fs::path>, std::string> PersistenceService::set_aside_if_unreadable(std::string_view file,
                                                                                             std::string_view why) const {
    const fs::path path = config_dir_ / std::string(file);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto text = read_text(path);
    if (text && parse_record<Record>(*text)) return std::nullopt;
    const std::int64_t now = unix_clock_ ? unix_clock_() : static_cast<std::int64_t>(std::time(nullptr));
    const fs::path kept = companion(config_dir_, file, fmt::format(".corrupt-{}", now));
    if (::rename(path.c_str(), kept.c_str()) != 0) {
        return std::unexpected(fmt::format("Failed to create backup of {}: {}", file, os_error_text(errno)));
    }
    log().warn("{} could not be read; kept it as {}{}", path.string(), kept.string(), why);
    return kept;
}

template <class Record>
void PersistenceService::set_aside_at_start(std::string_view file, std::vector<SetAsideFile>& out) const {
    const fs::path path = config_dir_ / std::string(file);
    std::lock_guard guard(state_file_lock(path));
    // A readable backup is what the next load recovers: nothing is lost then.
    if (auto backup = read_text(companion(config_dir_, file, ".bak")); backup && parse_record<Record>(*backup)) return;
    if (auto kept = set_aside_if_unreadable<Record>(file, " at start-up"); kept && *kept) out.push_back({path, **kept});
}

std::vector<SetAsideFile> PersistenceService::set_aside_unreadable_files() const {
    std::vector<SetAsideFile> out;
    set_aside_at_start<sc::SettingsState>(kSettingsFile, out);
    set_aside_at_start<sc::WorkspaceState>(kWorkspaceFile, out);
    set_aside_at_start<sc::AuthorProfiles>(kAuthorsFile, out);
    return out;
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
    std::scoped_lock lock(settings_update_mutex_);
    sc::SettingsState settings = load_settings();
    if (!change(settings)) return {};
    return save_settings(settings);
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
