#include "git_logic/rules/attributes_stand_in.hpp"

#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include "git_logic/config/config_values.hpp"
#include "git_logic/config/setting_override.hpp"
#include "git_logic/objects/object_readers.hpp"
#include "git_logic/rules/attribute_sources.hpp"
#include "git_logic/rules/attributes_text.hpp"
#include "git_logic/rules/case_folded_rules.hpp"

namespace git_logic::rules {

using shared_contracts::BackendError;
using shared_contracts::Result;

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
            if (auto put = stand_in.put(".gitattributes", ""); !put) return std::unexpected(std::move(put.error()));
        }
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
    auto kept = keep(rules);
    if (!kept) return std::unexpected(std::move(kept.error()));
    return add(path, *kept);
}

}  // namespace git_logic::rules
