#pragma once
// Records kept in settings.json, workspace.json and authors.json (also sent
// over IPC). Files use the indented form of json_writer.hpp (JsonStyle::Pretty);
// reading from file text rejects a field given twice (see persisted_io.hpp).
#include <boost/describe.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared_contracts/json_forms.hpp"

namespace shared_contracts {

struct AuthenticatedAccount {
    SC_RECORD_NAME(AuthenticatedAccount)
    std::string host;
    std::string username;
    friend bool operator==(const AuthenticatedAccount&, const AuthenticatedAccount&) = default;
};
BOOST_DESCRIBE_STRUCT(AuthenticatedAccount, (), (host, username))

struct SettingsState {
    SC_RECORD_NAME(SettingsState)
    std::string theme = "Dark";
    std::string ui_font_size = "Medium";
    std::string editor_font_size = "Small";
    bool auto_fetch_enabled = true;
    bool desktop_notifications_enabled = false;
    std::vector<AuthenticatedAccount> authenticated_accounts;
    friend bool operator==(const SettingsState&, const SettingsState&) = default;
};
BOOST_DESCRIBE_STRUCT(SettingsState, (),
                      (theme, ui_font_size, editor_font_size, auto_fetch_enabled, desktop_notifications_enabled,
                       authenticated_accounts))

struct PersistedRepository {
    SC_RECORD_NAME(PersistedRepository)
    std::string path;
    std::int64_t last_opened = 0;  // Unix seconds
    friend bool operator==(const PersistedRepository&, const PersistedRepository&) = default;
};
BOOST_DESCRIBE_STRUCT(PersistedRepository, (), (path, last_opened))

// Panel name -> size. A name given twice in the text keeps the later number.
using PanelSizes = std::map<std::string, double>;

struct WorkspaceState {
    SC_RECORD_NAME(WorkspaceState)
    PanelSizes panel_sizes;
    std::vector<PersistedRepository> repositories;
    friend bool operator==(const WorkspaceState&, const WorkspaceState&) = default;
};
BOOST_DESCRIBE_STRUCT(WorkspaceState, (), (panel_sizes, repositories))

struct AuthorProfile {
    SC_RECORD_NAME(AuthorProfile)
    std::string provider;  // "github"
    std::string login;
    std::optional<std::string> name;  // may be missing or null when read
    std::vector<std::string> emails;
    std::string avatar_url;  // empty when there is no avatar
    friend bool operator==(const AuthorProfile&, const AuthorProfile&) = default;
};
BOOST_DESCRIBE_STRUCT(AuthorProfile, (), (provider, login, name, emails, avatar_url))

using AuthorProfiles = std::vector<AuthorProfile>;  // root of authors.json

}  // namespace shared_contracts
