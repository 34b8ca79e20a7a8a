#include "app/persistence/persistence_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "app/app_paths.hpp"
#include "app/logging.hpp"
#include "app/persistence/blake3.hpp"
#include "app/persistence/state_file_io.hpp"
#include "shared_contracts/json_reader.hpp"
#include "shared_contracts/json_writer.hpp"
#include "shared_contracts/utf8.hpp"

namespace app::persistence {
namespace fs = std::filesystem;
namespace sc = shared_contracts;

namespace {

spdlog::logger& log() { return target_logger(kPersistenceLogTarget); }

template <class Record>
std::optional<Record> parse_record(const std::string& text) {
    auto parsed = sc::read_json_text<Record>(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

fs::path companion(const fs::path& dir, std::string_view file, std::string_view suffix) {
    return dir / (std::string(file) + std::string(suffix));
}

std::string lock_busy_text(std::string_view file, const LockRefusal& refusal) {
    if (refusal.unusable)
        return fmt::format("Failed to save {}: cannot lock {}: {}", file, refusal.lock_file.string(), *refusal.unusable);
    if (refusal.own_save)
        return fmt::format("Failed to save {}: an earlier save of it by this application has not finished (it holds {})",
                           file, refusal.lock_file.string());
    return fmt::format("Failed to save {}: another program holds its lock {}{}", file, refusal.lock_file.string(),
                       refusal.holder ? fmt::format(" ({})", *refusal.holder) : std::string());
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

PersistenceService::PersistenceService(fs::path config_dir, fs::path avatars_dir)
    : config_dir_(std::move(config_dir)), avatars_dir_(std::move(avatars_dir)) {
    auto closed = [](std::string_view file) {
        return fmt::format("Failed to save {}: the application is shutting down", file);
    };
    workspace_edits_ = std::make_unique<WorkspaceEdits>(
        [this](const std::function<bool(sc::WorkspaceState&)>& change) { return update_workspace(change); },
        closed(kWorkspaceFile));
    settings_edits_ = std::make_unique<SettingsEdits>(
        [this](const std::function<bool(sc::SettingsState&)>& change) { return update_settings(change); },
        closed(kSettingsFile));
}

void PersistenceService::close_edit_queues() const {
    // Both queues end at once: a lock held on each file costs one wait, not two in turn.
    workspace_edits_->begin_close();
    settings_edits_->begin_close();
    workspace_edits_->close();
    settings_edits_->close();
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

FileLock::Deadline PersistenceService::save_deadline() const { return std::chrono::steady_clock::now() + lock_wait_; }

template <class Record>
std::optional<Record> PersistenceService::load_from(std::string_view file, bool may_mend) const {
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
    // While another save holds the lock the backup is only used; the next load or save mends.
    if (!may_mend) return recovered;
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

std::expected<void, std::string> PersistenceService::tidy(std::string_view file, const StateFileLocks& locks) const {
    const fs::path path = config_dir_ / std::string(file);
    remove_stale_temps(path);
    if (locks.target() != path) remove_stale_temps(locks.target());
    // Anything else at the backup's place is removed by the save; a folder is kept.
    const fs::path backup = companion(config_dir_, file, ".bak");
    struct stat info {};
    if (::lstat(backup.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    auto kept = set_aside(backup, " to make room for the backup", std::nullopt, SetAsideKind::Backup);
    if (!kept) return std::unexpected(kept.error());
    return {};
}

template <class Record>
SaveResult PersistenceService::save_locked(std::string_view file, const Record& record, const StateFileLocks& locks) const {
    const fs::path path = config_dir_ / std::string(file);
    const fs::path backup = companion(config_dir_, file, ".bak");
    const std::string bytes = sc::to_pretty_json(record);

    if (auto tidied = tidy(file, locks); !tidied) return std::unexpected(tidied.error());
    // A file that holds something we cannot read as the record is never overwritten: it is moved
    // aside first, so a hand edit with one missing field does not silently lose the user's data.
    auto kept = set_aside_if_unreadable<Record>(file, " before saving over it", std::nullopt);
    if (!kept) return std::unexpected(kept.error());
    // A linked file is written through the link, in its own folder. Once the link was set aside
    // (here, or by the load of an update, which may have restored the backup in its place), the
    // save writes the name itself: the file the link ended at is never written.
    const fs::path target = write_target(path) == locks.target() ? locks.target() : path;

    auto temp = write_temp_beside(target, bytes);
    if (!temp) return std::unexpected(temp.error());
    if (after_temp_written_) after_temp_written_(*temp);
    auto fail = [&](std::string text) -> SaveResult {
        ::unlink(temp->c_str());
        return std::unexpected(std::move(text));
    };
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) {
        if (const int error = keep_backup(target, backup); error != 0) {
            return fail(fmt::format("Failed to create backup of {}: {}", file, os_error_text(error)));
        }
    }
    if (::rename(temp->c_str(), target.c_str()) != 0) {
        return fail(fmt::format("Failed to rename temp file to {}: {}", file, os_error_text(errno)));
    }
    sync_folder(target.parent_path());
    ::unlink(backup.c_str());
    return {};
}

template <class Record>
Record PersistenceService::load_state_file(std::string_view file, Record fallback) const {
    // A save replaces the file by one rename, so a read needs no lock: it meets the old file or
    // the new one, whole.
    if (auto text = read_text(config_dir_ / std::string(file))) {
        if (auto record = parse_record<Record>(*text)) return std::move(*record);
    }
    // Mending what cannot be read writes, and waits for no one.
    auto locks = StateFileLocks::acquire(config_dir_ / std::string(file), std::chrono::steady_clock::now());
    if (auto record = load_from<Record>(file, locks.has_value())) return std::move(*record);
    return fallback;
}

std::expected<StateFileLocks, LockRefusal> PersistenceService::lock_for_save(std::string_view file) const {
    return StateFileLocks::acquire(config_dir_ / std::string(file), save_deadline(),
                                   [this](const fs::path& lock_file) -> std::expected<void, std::string> {
                                       auto kept = set_aside(lock_file, " to make room for a new lock file", std::nullopt,
                                                             SetAsideKind::Lock);
                                       if (!kept) return std::unexpected(kept.error());
                                       return {};
                                   });
}

template <class Record>
SaveResult PersistenceService::save_state_file(std::string_view file, const Record& record) const {
    auto locks = lock_for_save(file);
    if (!locks) return std::unexpected(lock_busy_text(file, locks.error()));
    return save_locked(file, record, *locks);
}

template <class Record>
SaveResult PersistenceService::update_state_file(std::string_view file, Record fallback,
                                                 const std::function<bool(Record&)>& change) const {
    auto locks = lock_for_save(file);
    if (!locks) return std::unexpected(lock_busy_text(file, locks.error()));
    Record record = load_from<Record>(file, true).value_or(std::move(fallback));
    if (!change(record)) return {};
    return save_locked(file, record, *locks);
}

std::expected<fs::path, std::string> PersistenceService::set_aside(const fs::path& at, std::string_view why,
                                                                   std::optional<fs::path> restored_from,
                                                                   SetAsideKind kind) const {
    std::error_code ec;
    const std::int64_t now = unix_clock_ ? unix_clock_() : static_cast<std::int64_t>(std::time(nullptr));
    const std::string name = at.filename().string();
    fs::path kept = companion(at.parent_path(), name, fmt::format(".corrupt-{}", now));
    // An earlier file set aside in the same second is kept too.
    for (int n = 1; fs::exists(fs::symlink_status(kept, ec)); ++n)
        kept = companion(at.parent_path(), name, fmt::format(".corrupt-{}-{}", now, n));
    if (::rename(at.c_str(), kept.c_str()) != 0) {
        return std::unexpected(fmt::format("Failed to create backup of {}: {}", name, os_error_text(errno)));
    }
    log().warn("{} could not be read; kept it as {}{}", at.string(), kept.string(), why);
    tell_set_aside(SetAsideFile{at, kept, std::move(restored_from), kind});
    return kept;
}

template <class Record>
std::expected<std::optional<fs::path>, std::string> PersistenceService::set_aside_if_unreadable(
    std::string_view file, std::string_view why, std::optional<fs::path> restored_from) const {
    const fs::path path = config_dir_ / std::string(file);
    std::error_code ec;
    // Whatever stands there and is not a readable file of the record goes: a folder, a pipe, a
    // link that ends at anything else (moved as the link itself; its target is never touched),
    // as much as bytes that do not parse.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    auto text = read_text(path);
    if (text && parse_record<Record>(*text)) return std::nullopt;
    return set_aside(path, why, std::move(restored_from), is_too_large(path) ? SetAsideKind::TooLarge : SetAsideKind::Unreadable);
}

template <class Record>
void PersistenceService::set_aside_at_start(std::string_view file) const {
    // While another program holds the lock nothing is mended; the next load or save does it.
    auto locks = StateFileLocks::acquire(config_dir_ / std::string(file), std::chrono::steady_clock::now());
    if (!locks) return;
    (void)tidy(file, *locks);
    // With a readable backup the load sets the file aside and restores the backup.
    if (auto backup = read_text(companion(config_dir_, file, ".bak")); backup && parse_record<Record>(*backup)) {
        (void)load_from<Record>(file, true);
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
