#include "git_logic/rules/attributes_stand_in.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include "git_logic/config/config_values.hpp"
#include "git_logic/config/search_paths.hpp"
#include "git_logic/config/setting_override.hpp"
#include "git_logic/objects/object_readers.hpp"
#include "git_logic/rules/attribute_sources.hpp"
#include "git_logic/rules/attributes_text.hpp"
#include "git_logic/rules/case_folded_rules.hpp"

namespace git_logic::rules {

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

// The system's attributes file libgit2 reads (the first one its search folders hold).
std::optional<std::string> system_attributes_rules() {
    for (const std::string& dir : config::libgit2_search_path(GIT_CONFIG_LEVEL_SYSTEM)) {
        const std::string file = dir + "/gitattributes";
        if (::access(file.c_str(), F_OK) == 0) return read_attributes_file(file);
    }
    return std::nullopt;
}

// A new file of the private folder holding `text` (made, never truncated: closing a truncated
// file makes some file systems write it out at once).
bool put_text(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = true;
    while (written && !text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) text.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::close(fd) == 0 && written;
}

}  // namespace

// libgit2 reads info/attributes from the Git directory it was opened on, above every other file
// and by case. With core.ignorecase the stand-in is a Git directory of its own, in a private
// temporary folder, whose info/attributes holds the repository's rules folded; its objects and
// settings are those of the stand-in opened on the repository's Git directory.
Result<void> AttributesStandIn::read_info_attributes_folded(git_repository* repository) {
    const char* common = git_repository_commondir(repository);
    if (common == nullptr) return {};
    const auto rules = read_attributes_file((std::filesystem::path(common) / "info" / "attributes").string());
    if (!rules || rules->empty()) return {};
    const auto failed = [](std::string_view why) {
        return std::unexpected(BackendError::generic(fmt::format("Failed to read the attributes: {}", why)));
    };
    // The user's runtime folder where there is one (memory on a desktop: no disk is touched),
    // else the temporary folder.
    std::error_code no_temp;
    std::filesystem::path temp;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/' &&
                                                               std::filesystem::is_directory(runtime, no_temp))
        temp = runtime;
    else temp = std::filesystem::temp_directory_path(no_temp);
    if (no_temp || temp.empty()) temp = "/tmp";
    std::string folder = (temp / "stravel-attributes-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return failed(std::strerror(errno));
    private_git_dir_ = std::shared_ptr<const std::string>(new std::string(folder), [](const std::string* made) {
        std::error_code ignored;
        std::filesystem::remove_all(*made, ignored);
        delete made;
    });
    const std::filesystem::path dir(folder);
    std::error_code ec;
    for (const char* sub : {"objects", "refs", "info"}) std::filesystem::create_directory(dir / sub, ec);
    if (ec || !put_text(dir / "HEAD", "ref: refs/heads/main\n") ||
        !put_text(dir / "info" / "attributes", case_folded_rules(*rules)))
        return failed("the folded rules could not be written");
    git_repository* raw = nullptr;
    constexpr unsigned int kBare = GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_NO_DOTGIT | GIT_REPOSITORY_OPEN_BARE;
    if (const int rc = git_repository_open_ext(&raw, folder.c_str(), kBare, nullptr); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    repository::RepositoryHandle own(raw);
    git_odb* odb = nullptr;
    git_config* config = nullptr;
    int rc = git_repository_odb(&odb, repository_.get());
    const repository::OdbHandle owned_odb(odb);
    if (rc == 0) rc = git_repository_config(&config, repository_.get());
    const repository::ConfigHandle owned_config(config);
    if (rc == 0) rc = git_repository_set_odb(raw, odb);
    if (rc == 0) rc = git_repository_set_config(raw, config);
    if (rc == 0) rc = git_repository_set_index(raw, index_.get());
    if (rc < 0) return std::unexpected(BackendError::from_git_error(rc));
    repository_ = std::move(own);
    return {};
}

Result<AttributesStandIn> AttributesStandIn::open(git_repository* repository) {
    AttributesStandIn stand_in;
    git_repository* raw = nullptr;
    // Exactly the Git directory, as a bare repository.
    constexpr unsigned int kBare = GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_NO_DOTGIT | GIT_REPOSITORY_OPEN_BARE;
    if (const int rc = objects::open_repository_with_readers(&raw, git_repository_path(repository), kBare); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    stand_in.repository_.reset(raw);
    git_index* index = nullptr;
    if (const int rc = git_index_new(&index); rc < 0) return std::unexpected(BackendError::from_git_error(rc));
    stand_in.index_.reset(index);
    if (const int rc = git_repository_set_index(raw, index); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    // Content kept from memory goes there, before the object database on disk.
    git_odb* odb = nullptr;
    if (const int rc = git_repository_odb(&odb, raw); rc < 0) return std::unexpected(BackendError::from_git_error(rc));
    const repository::OdbHandle owned_odb(odb);
    git_odb_backend* memory = nullptr;
    if (const int rc = git_mempack_new(&memory); rc < 0) return std::unexpected(BackendError::from_git_error(rc));
    if (const int rc = git_odb_add_backend(odb, memory, 999); rc < 0) {
        memory->free(memory);
        return std::unexpected(BackendError::from_git_error(rc));
    }
    // The user's attributes file is handed on with the top folder's rules, not read by libgit2.
    if (!config::override_setting(raw, "core.attributesfile", ""))
        return std::unexpected(BackendError::generic("Failed to read the attributes: the user's attributes file could not be set aside"));
    const repository::ConfigHandle config = config::config_snapshot(repository);
    stand_in.ignore_case_ = config && config::config_bool(config.get(), "core.ignorecase", false);
    if (const auto file = user_attributes_file(config.get(), git_repository_workdir(repository)))
        if (auto rules = read_attributes_file(*file); rules && !rules->empty()) {
            stand_in.user_rules_ = std::move(*rules);
            if (stand_in.user_rules_.back() != '\n') stand_in.user_rules_.push_back('\n');
        }
    if (stand_in.ignore_case_) {
        // The system's rules, folded, stand first in the top folder's file: above the file
        // libgit2 still reads by case, whose every match they take over (the rules git's folded
        // match takes nowhere say nothing there), and below the user's.
        if (auto rules = system_attributes_rules(); rules && !rules->empty()) {
            if (rules->back() != '\n') rules->push_back('\n');
            stand_in.system_rules_ = unspecified_where_unreached(*rules) + case_folded_rules(*rules);
        }
        if (auto info = stand_in.read_info_attributes_folded(repository); !info)
            return std::unexpected(std::move(info.error()));
    }
    if (!stand_in.user_rules_.empty() || !stand_in.system_rules_.empty())
        if (auto put = stand_in.put(".gitattributes", ""); !put) return std::unexpected(std::move(put.error()));
    return stand_in;
}

Result<void> AttributesStandIn::add(const std::string& path, const git_oid& id, std::uint32_t mode) {
    git_index_entry entry{};
    entry.path = path.c_str();
    entry.mode = mode;
    entry.id = id;
    if (const int rc = git_index_add(index_.get(), &entry); rc < 0) return std::unexpected(BackendError::from_git_error(rc));
    return {};
}

Result<git_oid> AttributesStandIn::keep(std::string_view content) {
    git_odb* odb = nullptr;
    git_oid written;
    int rc = git_repository_odb(&odb, repository_.get());
    const repository::OdbHandle owned_odb(odb);
    if (rc == 0) rc = git_odb_write(&written, odb, content.data(), content.size(), GIT_OBJECT_BLOB);
    if (rc < 0) return std::unexpected(BackendError::from_git_error(rc));
    return written;
}

Result<void> AttributesStandIn::put(const std::string& path, std::string_view text) {
    std::string rules = path == ".gitattributes" ? user_rules_ + std::string(text) : std::string(text);
    if (ignore_case_) rules = case_folded_rules(rules);
    if (path == ".gitattributes") rules.insert(0, system_rules_);
    auto kept = keep(rules);
    if (!kept) return std::unexpected(std::move(kept.error()));
    return add(path, *kept);
}

}  // namespace git_logic::rules
