#pragma once
// The application's durable state: settings.json, workspace.json and authors.json in the
// application folder, and the avatars folder of cached 64 x 64 pictures.
//
// Loads never fail: an unreadable or unparsable file falls back to "<file>.bak", then to the
// default record. Saves write a temporary file of their own beside the file
// ("<file>.tmp-XXXXXX"), force it to disk, keep the previous file as "<file>.bak" while the
// temporary file is renamed over the file (atomic on POSIX), force the folder, and then remove
// the backup. A save, and a load-edit-save, holds the file's lock (state_file_lock.hpp) within
// the process and across the processes that share the folder, waiting for it with a bound; a
// plain load takes no lock, since it meets either the old file or the new one, whole. The
// temporary files of saves that were killed are removed when the lock is next held. No save goes
// on without the lock: what stands at "<file>.lock" and is no lock file is set aside and told.
// A state file that is a link ending at a readable regular file (a dotfiles folder's) is read
// through, and saved through: the lock and the temporary file lie beside the link's target and
// the rename replaces the target, so the link stays.
// A file that does not parse is never overwritten or replaced by its backup before its bytes are
// kept as "<file>.corrupt-<unix time>"; so is anything else that stands at a state file's place
// and is not a readable regular file at the end (a folder, a pipe, a dangling link: a link is
// moved itself, never its target), a file larger than kMaxStateFileSize, and a folder at the
// backup's place. Every such set-aside is
// told to the listener.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/persistence/state_file_edits.hpp"
#include "app/persistence/state_file_io.hpp"
#include "app/persistence/state_file_lock.hpp"
#include "shared_contracts/persisted_records.hpp"

namespace app::persistence {

inline constexpr const char* kPersistenceLogTarget = "git_stravel::persistence";
inline constexpr std::string_view kWorkspaceFile = "workspace.json";
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kAuthorsFile = "authors.json";

using SaveResult = std::expected<void, std::string>;

// What was moved aside.
enum class SetAsideKind {
    Unreadable,  // the state file itself, which could not be read as its record
    TooLarge,    // the state file itself, larger than kMaxStateFileSize (state_file_io.hpp)
    Backup,      // a folder that stood at the backup's place ("<file>.bak")
    Lock,        // something that stood at the lock file's place ("<file>.lock") and was no lock file
};

// A state file (or one of its companions) that could not be used and was moved aside.
struct SetAsideFile {
    std::filesystem::path file;
    std::filesystem::path kept_as;
    // The backup whose copy took the file's place; nothing when the defaults are used.
    std::optional<std::filesystem::path> restored_from;
    SetAsideKind kind = SetAsideKind::Unreadable;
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

    // Loads the record, lets `change` edit it and saves it when it returns true, with no other
    // load or save of the file in between, in this process or another: sign-in, sign-out and the
    // options panel each change part of one file, and a load-edit-save of one must not undo
    // another's.
    SaveResult update_settings(const std::function<bool(shared_contracts::SettingsState&)>& change) const;
    SaveResult update_workspace(const std::function<bool(shared_contracts::WorkspaceState&)>& change) const;
    SaveResult update_author_profiles(const std::function<bool(shared_contracts::AuthorProfiles&)>& change) const;

    // The queues of edits of workspace.json and settings.json (state_file_edits.hpp): the
    // commands and the application's own saves of these files go through them, so that a held
    // lock is waited for once per file, not once per change.
    using WorkspaceEdits = StateFileEdits<shared_contracts::WorkspaceState>;
    using SettingsEdits = StateFileEdits<shared_contracts::SettingsState>;
    WorkspaceEdits& workspace_edits() const { return *workspace_edits_; }
    SettingsEdits& settings_edits() const { return *settings_edits_; }
    // At exit: saves what the queues hold (each file's queue waits for its lock once at most, the
    // two at the same time) and refuses later edits.
    void close_edit_queues() const;

    // avatars_dir / "<64 hex digits of BLAKE3(url)>_64x64.png"; touches no file.
    std::filesystem::path avatar_cache_path(std::string_view avatar_url) const;
    // That path as text when something exists there, else nothing.
    std::optional<std::string> cached_avatar_path(std::string_view avatar_url) const;

    // At start-up: every state file that cannot be read as its record is moved aside now as
    // "<file>.corrupt-<unix time>" (its backup, when readable, takes its place; otherwise loads
    // give the default), so the user can be told once which file it was and where it went.
    void set_aside_unreadable_files() const;

    // Called (on the thread that did it, with the file's lock held) for every file set aside,
    // whenever that happens: at start-up, by a load that restores the backup, by a save.
    void on_set_aside(std::function<void(const SetAsideFile&)> listener);

    // The clock of the ".corrupt-<unix time>" names (tests fix it).
    void set_unix_clock(std::function<std::int64_t()> clock) { unix_clock_ = std::move(clock); }
    // How long a save waits for the file's lock (kStateFileLockWait; tests shorten it).
    void set_lock_wait(std::chrono::milliseconds wait) { lock_wait_ = wait; }
    // Called with a save's temporary file once it is written, before it is renamed over the file
    // (tests stop a save there).
    void after_temp_written(std::function<void(const std::filesystem::path&)> hook) { after_temp_written_ = std::move(hook); }

private:
    PersistenceService(std::filesystem::path config_dir, std::filesystem::path avatars_dir);

    template <class Record>
    Record load_state_file(std::string_view file, Record fallback) const;
    template <class Record>
    SaveResult save_state_file(std::string_view file, const Record& record) const;
    template <class Record>
    SaveResult update_state_file(std::string_view file, Record fallback, const std::function<bool(Record&)>& change) const;
    // The file, else its backup; nothing where the default is to be used. With `may_mend` (the
    // file's locks held) an unreadable file is set aside and the backup restored in its place.
    template <class Record>
    std::optional<Record> load_from(std::string_view file, bool may_mend) const;
    template <class Record>
    SaveResult save_locked(std::string_view file, const Record& record, const StateFileLocks& locks) const;
    // With the file's locks held: removes the temporary files of killed saves and sets a folder
    // at the backup's place aside; the error text of a set-aside that failed.
    std::expected<void, std::string> tidy(std::string_view file, const StateFileLocks& locks) const;
    // With the file's locks held: moves what stands at the file's place aside when it is not a
    // readable regular file that parses as Record and tells the listener; where it went, nothing
    // when it was readable or absent, or the rename's error text.
    template <class Record>
    std::expected<std::optional<std::filesystem::path>, std::string> set_aside_if_unreadable(
        std::string_view file, std::string_view why, std::optional<std::filesystem::path> restored_from) const;
    // Moves `at` to "<at>.corrupt-<unix time>", logs it and tells the listener.
    std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& at, std::string_view why,
                                                                std::optional<std::filesystem::path> restored_from,
                                                                SetAsideKind kind) const;
    // The locks of a save: a lock file that cannot be used is set aside and told.
    std::expected<StateFileLocks, LockRefusal> lock_for_save(std::string_view file) const;
    template <class Record>
    void set_aside_at_start(std::string_view file) const;
    void tell_set_aside(const SetAsideFile& set_aside) const;
    FileLock::Deadline save_deadline() const;

    std::filesystem::path config_dir_;
    std::filesystem::path avatars_dir_;
    std::function<std::int64_t()> unix_clock_;
    std::chrono::milliseconds lock_wait_ = kStateFileLockWait;
    std::function<void(const std::filesystem::path&)> after_temp_written_;
    mutable std::mutex listener_mutex_;
    std::function<void(const SetAsideFile&)> set_aside_listener_;
    // Last: their threads end before anything they use goes.
    std::unique_ptr<WorkspaceEdits> workspace_edits_;
    std::unique_ptr<SettingsEdits> settings_edits_;
};

}  // namespace app::persistence
