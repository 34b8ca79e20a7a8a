#pragma once
// The application's durable state: settings.json, workspace.json and authors.json in the
// application folder, and the avatars folder of cached 64 x 64 pictures.
//
// Loads never fail: an unreadable or unparsable file falls back to "<file>.bak", then to the
// default record. Saves write "<file>.tmp", force it to disk, keep the previous file as
// "<file>.bak" while the temporary file is renamed over the file (atomic on POSIX), force the
// folder, and then remove the backup. One lock per file covers the whole of a load and a save.
// A file that does not parse and has no usable backup is never overwritten: the next save first
// moves it aside as "<file>.corrupt-<unix time>".
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_contracts/persisted_records.hpp"

namespace app::persistence {

inline constexpr const char* kPersistenceLogTarget = "git_stravel::persistence";
inline constexpr std::string_view kWorkspaceFile = "workspace.json";
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kAuthorsFile = "authors.json";

using SaveResult = std::expected<void, std::string>;

// A state file that could not be read and was moved aside.
struct SetAsideFile {
    std::filesystem::path file;
    std::filesystem::path kept_as;
};

class PersistenceService {
public:
    // The service on the application folder (APPDATA + identifier, or the XDG folder); creates
    // the folder and its "avatars" folder. Errors: "Failed to create config directory {}: {}",
    // "Failed to create avatars directory {}: {}".
    static std::expected<std::shared_ptr<PersistenceService>, std::string> create();
    // The same on a folder of the caller's choosing.
    static std::expected<std::shared_ptr<PersistenceService>, std::string> create_at(std::filesystem::path config_dir);

    const std::filesystem::path& config_dir() const { return config_dir_; }
    const std::filesystem::path& avatars_dir() const { return avatars_dir_; }

    shared_contracts::WorkspaceState load_workspace() const;
    shared_contracts::SettingsState load_settings() const;
    shared_contracts::AuthorProfiles load_author_profiles() const;

    SaveResult save_workspace(const shared_contracts::WorkspaceState& state) const;
    SaveResult save_settings(const shared_contracts::SettingsState& state) const;
    SaveResult save_author_profiles(const shared_contracts::AuthorProfiles& profiles) const;

    // Loads the settings, lets `change` edit them and saves them when it returns true, with no
    // other update in between: sign-in, sign-out and the options panel each change part of the
    // one file, and a load-edit-save of one must not undo another's.
    SaveResult update_settings(const std::function<bool(shared_contracts::SettingsState&)>& change) const;

    // avatars_dir / "<64 hex digits of BLAKE3(url)>_64x64.png"; touches no file.
    std::filesystem::path avatar_cache_path(std::string_view avatar_url) const;
    // That path as text when something exists there, else nothing.
    std::optional<std::string> cached_avatar_path(std::string_view avatar_url) const;

    // At start-up: every state file that cannot be read as its record and has no usable backup
    // is moved aside now as "<file>.corrupt-<unix time>" (loads then give the default), so the
    // user can be told once which file it was and where it went.
    std::vector<SetAsideFile> set_aside_unreadable_files() const;

    // The clock of the ".corrupt-<unix time>" names (tests fix it).
    void set_unix_clock(std::function<std::int64_t()> clock) { unix_clock_ = std::move(clock); }

private:
    PersistenceService(std::filesystem::path config_dir, std::filesystem::path avatars_dir)
        : config_dir_(std::move(config_dir)), avatars_dir_(std::move(avatars_dir)) {}

    template <class Record>
    Record load_state_file(std::string_view file, Record fallback) const;
    template <class Record>
    SaveResult save_state_file(std::string_view file, const Record& record) const;
    // With the file's lock held: moves the file aside when it does not parse as Record; where it
    // went, nothing when it was readable or absent, or the rename's error text.
    template <class Record>
    std::expected<std::optional<std::filesystem::path>, std::string> set_aside_if_unreadable(std::string_view file,
                                                                                             std::string_view why) const;
    template <class Record>
    void set_aside_at_start(std::string_view file, std::vector<SetAsideFile>& out) const;

    std::filesystem::path config_dir_;
    std::filesystem::path avatars_dir_;
    std::function<std::int64_t()> unix_clock_;
    mutable std::mutex settings_update_mutex_;
};

}  // namespace app::persistence
