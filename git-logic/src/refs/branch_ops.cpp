#include "git_logic/refs/branch_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "git_logic/config/entry_name.hpp"
#include "git_logic/remotes/route.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/ref_names.hpp"

namespace git_logic::refs {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

namespace {

BackendError failure(int rc, std::string_view context) { return shared_contracts::git_error_with_context(rc, context); }

bool branch_exists(git_repository* repository, std::string_view name, git_branch_t type) {
    if (name.find('\0') != std::string_view::npos) return false;
    const std::string text(name);
    git_reference* raw = nullptr;
    if (git_branch_lookup(&raw, repository, text.c_str(), type) < 0) {
        git_error_clear();
        return false;
    }
    git_reference_free(raw);
    return true;
}

// Removes every branch.<name>.* entry from the repository's own configuration file, as
// `git branch -d` does. The entries are found by walking them all: libgit2 1.5's section removal
// (git_config_rename_section, and through it git_branch_delete) matches names with a pattern whose
// match data it never frees for a name that does not match.
Result<void> remove_branch_configuration(git_repository* repository, const std::string& name) {
    git_config* raw = nullptr;
    if (const int rc = git_repository_config(&raw, repository); rc < 0)
        return std::unexpected(failure(rc, "Failed to open the configuration"));
    const repository::ConfigHandle config(raw);
    git_config* raw_local = nullptr;
    if (const int rc = git_config_open_level(&raw_local, config.get(), GIT_CONFIG_LEVEL_LOCAL); rc < 0) {
        git_error_clear();
        return {};  // no configuration file of the repository's own: nothing to remove
    }
    const repository::ConfigHandle local(raw_local);
    git_config_iterator* raw_iterator = nullptr;
    if (const int rc = git_config_iterator_new(&raw_iterator, local.get()); rc < 0)
        return std::unexpected(failure(rc, "Failed to read the configuration"));
    std::vector<std::string> names;
    {
        const repository::ConfigIteratorHandle entries(raw_iterator);
        // The branch name is the subsection, so branch.a.b.remote belongs to the branch a.b, not a.
        git_config_entry* entry = nullptr;
        while (git_config_next(&entry, entries.get()) == 0) {
            const std::string_view entry_name(entry->name);
            const config::EntryName parts = config::split_entry_name(entry_name);
            // An entry of a file the configuration includes stays, as git only edits the file itself.
            if (entry->include_depth == 0 && parts.section == "branch" && parts.has_subsection &&
                parts.subsection == name && std::ranges::find(names, entry_name) == names.end())
                names.emplace_back(entry_name);
        }
        git_error_clear();
    }
    for (const auto& entry_name : names) {
        if (git_config_delete_entry(local.get(), entry_name.c_str()) == 0) continue;
        // A name given several values: every value matches ".*", so no match data is left behind.
        if (const int rc = git_config_delete_multivar(local.get(), entry_name.c_str(), ".*"); rc < 0)
            return std::unexpected(failure(rc, fmt::format("Failed to remove '{}'", entry_name)));
    }
    git_error_clear();
    return {};
}

}  // namespace

bool is_valid_branch_name(std::string_view short_name) {
    return !shared_contracts::ref_name_refusal("refs/heads/" + std::string(short_name));
}

bool local_branch_exists(git_repository* repository, std::string_view short_name) {
    return branch_exists(repository, short_name, GIT_BRANCH_LOCAL);
}

bool remote_branch_exists(git_repository* repository, std::string_view name) {
    return branch_exists(repository, name, GIT_BRANCH_REMOTE);
}

Result<void> create_local_branch(git_repository* repository, std::string_view short_name, const ObjectId& commit_id,
                                 std::string_view failure_context) {
    git_commit* raw_commit = nullptr;
    const git_oid oid = commit_id.to_git_oid();
    if (const int rc = git_commit_lookup(&raw_commit, repository, &oid); rc < 0)
        return std::unexpected(failure(rc, failure_context));
    repository::CommitHandle commit(raw_commit);
    const std::string name(short_name);
    git_reference* raw_branch = nullptr;
    if (const int rc = git_branch_create(&raw_branch, repository, name.c_str(), commit.get(), 0); rc < 0)
        return std::unexpected(failure(rc, failure_context));
    git_reference_free(raw_branch);
    return {};
}

Result<ObjectId> delete_local_branch(git_repository* repository, std::string_view short_name) {
    const std::string name(short_name);
    git_reference* raw = nullptr;
    if (const int rc = git_branch_lookup(&raw, repository, name.c_str(), GIT_BRANCH_LOCAL); rc < 0)
        return std::unexpected(failure(rc, fmt::format("Branch '{}' not found", name)));
    repository::ReferenceHandle branch(raw);
    const git_oid* target = git_reference_target(branch.get());
    if (target == nullptr)
        return std::unexpected(BackendError::generic(fmt::format("Branch '{}' has no target commit", name)));
    const ObjectId tip = ObjectId::from_git_oid(*target);
    const std::string context = fmt::format("Failed to delete branch '{}'", name);
    // The checks of git_branch_delete, which is not called: its removal of the configuration
    // section matches names with a pattern (see remove_branch_configuration).
    if (const int head = git_branch_is_head(branch.get()); head < 0) return std::unexpected(failure(head, context));
    else if (head == 1)
        return std::unexpected(BackendError::generic(
            fmt::format("{}: Cannot delete branch '{}' as it is the current HEAD of the repository.", context, name)));
    if (git_branch_is_checked_out(branch.get()) == 1)
        return std::unexpected(BackendError::generic(fmt::format(
            "{}: Cannot delete branch '{}' as it is the current HEAD of a linked repository.", context, name)));
    git_error_clear();
    // Deleted only while it still points where it was read (libgit2 compares the old value).
    if (const int rc = git_reference_delete(branch.get()); rc < 0) return std::unexpected(failure(rc, context));
    if (auto removed = remove_branch_configuration(repository, name); !removed)
        return std::unexpected(BackendError::generic(
            fmt::format("Deleted branch '{}' (was {}), but its configuration was not removed: {}", name, tip,
                        removed.error().display())));
    return tip;
}

Result<void> set_upstream(git_repository* repository, std::string_view short_name, std::string_view remote,
                          std::string_view merge) {
    git_config* raw = nullptr;
    if (const int rc = git_repository_config(&raw, repository); rc < 0)
        return std::unexpected(failure(rc, "Failed to open the configuration"));
    const repository::ConfigHandle config(raw);
    const std::string section = "branch." + std::string(short_name);
    if (const int rc = git_config_set_string(config.get(), (section + ".remote").c_str(), std::string(remote).c_str());
        rc < 0)
        return std::unexpected(failure(rc, "Failed to set the upstream"));
    if (const int rc = git_config_set_string(config.get(), (section + ".merge").c_str(), std::string(merge).c_str());
        rc < 0)
        return std::unexpected(failure(rc, "Failed to set the upstream"));
    return {};
}

Result<bool> track_remote_branch(git_repository* repository, std::string_view short_name,
                                 std::string_view remote_tracking_ref) {
    // Read with one plain walk of the configuration (git_branch_set_upstream lists and looks up
    // remotes by pattern, which keeps memory for every name that does not match).
    const auto found =
        remotes::remote_refs_of_tracking_ref(remotes::read_remote_config(*repository), remote_tracking_ref);
    if (found.size() != 1) return false;
    if (auto written = set_upstream(repository, short_name, found.front().remote, found.front().ref); !written)
        return std::unexpected(std::move(written.error()));
    return true;
}

Result<void> attach_head(git_repository* repository, std::string_view reference_name, std::string_view failure_context) {
    const std::string name(reference_name);
    // HEAD already on it: nothing to write (and a HEAD.lock another program holds is no failure).
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repository, "HEAD") == 0) {
        const bool already = git_reference_type(raw) == GIT_REFERENCE_SYMBOLIC &&
                             name == git_reference_symbolic_target(raw);
        git_reference_free(raw);
        if (already) return {};
    } else {
        git_error_clear();
    }
    if (const int rc = git_repository_set_head(repository, name.c_str()); rc < 0)
        return std::unexpected(failure(rc, failure_context));
    return {};
}

Result<bool> is_descendant_of(git_repository* repository, const ObjectId& descendant, const ObjectId& ancestor) {
    const git_oid d = descendant.to_git_oid();
    const git_oid a = ancestor.to_git_oid();
    const int rc = git_graph_descendant_of(repository, &d, &a);
    if (rc < 0) return std::unexpected(failure(rc, "Failed to check ancestry relationship"));
    return rc == 1;
}

}  // namespace git_logic::refs
