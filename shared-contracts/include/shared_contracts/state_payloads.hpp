/*
 * Gathers repository, process, settings and repository-list data into one value that serialize()
 * turns into JSON text. The records from read_results.hpp, persisted_records.hpp and
 * operation_records.hpp are nested by value, so a payload owns everything it carries and can be
 * compared as a whole. Sections are optional independently of one another, which lets a payload
 * carry just some of them.
 */
#pragma once
// The state the page receives: one UnifiedStatePayload with five optional sections.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared_contracts/json_forms.hpp"
#include "shared_contracts/operation_records.hpp"
#include "shared_contracts/persisted_records.hpp"
#include "shared_contracts/read_results.hpp"

namespace shared_contracts {

// The head is optional because a default HeadState already means an attached branch with an empty
// name; an empty optional keeps "no head" apart from that.
struct ViewModelData {
    SC_RECORD_NAME(ViewModelData)
    std::optional<HeadState> workspace_head;
    std::vector<BranchInfo> available_branches;
    GitRepoState git_repo_state;  // default Clean
    std::optional<std::string> repository_path;
    // Empty differs from a default ConflictMetadata, which would hold two unnamed Branch sides and
    // the operation Unknown.
    std::optional<ConflictMetadata> conflict_metadata_on_disk;
    LfsStatus lfs_status = LfsStatus::NotUsed;
    std::vector<ChangedFile> files;
    bool has_remotes = false;
    friend bool operator==(const ViewModelData&, const ViewModelData&) = default;
};
BOOST_DESCRIBE_STRUCT(ViewModelData, (),
                      (workspace_head, available_branches, git_repo_state, repository_path,
                       conflict_metadata_on_disk, lfs_status, files, has_remotes))

struct RepoStatePayload {
    SC_RECORD_NAME(RepoStatePayload)
    ViewModelData view_model;
    std::vector<CachedCommit> hydrated_commits;
    AvatarMap avatar_map;
    friend bool operator==(const RepoStatePayload&, const RepoStatePayload&) = default;
};
BOOST_DESCRIBE_STRUCT(RepoStatePayload, (), (view_model, hydrated_commits, avatar_map))

struct ProcessStatePayload {
    SC_RECORD_NAME(ProcessStatePayload)
    ProcessorStatus processor_status;  // default Idle
    std::optional<LastCompletionReport> last_completion_report;
    friend bool operator==(const ProcessStatePayload&, const ProcessStatePayload&) = default;
};
BOOST_DESCRIBE_STRUCT(ProcessStatePayload, (), (processor_status, last_completion_report))

struct AppSettingsPayload {
    // Carries only the accounts out of SettingsState; the theme, font sizes and the two switches
    // are not part of this payload.
    SC_RECORD_NAME(AppSettingsPayload)
    std::vector<AuthenticatedAccount> authenticated_accounts;
    friend bool operator==(const AppSettingsPayload&, const AppSettingsPayload&) = default;
};
BOOST_DESCRIBE_STRUCT(AppSettingsPayload, (), (authenticated_accounts))

// Tagged by "status" (not "type").
namespace repository_entry {
struct Known {
    static constexpr std::string_view kName = "Known";
    std::string path;
    std::int64_t last_opened = 0;  // Unix seconds
    friend bool operator==(const Known&, const Known&) = default;
};
BOOST_DESCRIBE_STRUCT(Known, (), (path, last_opened))
struct Provisioning {
    static constexpr std::string_view kName = "Provisioning";
    std::string path;
    std::string operation_id;
    std::string operation_type;  // "Clone"
    // One quarter done is 0.25, not 25. The shortest f32 text writes 0.1f as 0.1 rather than its
    // widened double value 0.10000000149011612. NaN is unequal to itself, so a payload holding one
    // never compares equal, even to its own copy.
    float progress_percent = 0.0f;  // a fraction 0..1; shortest f32 text, NaN/inf as null
    std::string current_step;
    friend bool operator==(const Provisioning&, const Provisioning&) = default;
};
BOOST_DESCRIBE_STRUCT(Provisioning, (), (path, operation_id, operation_type, progress_percent, current_step))
struct Active {
    // Has the same members as Known, so only the alternative tells them apart. Variant comparison
    // checks that first: Known and Active with the same path and time are unequal.
    static constexpr std::string_view kName = "Active";
    std::string path;
    std::int64_t last_opened = 0;
    friend bool operator==(const Active&, const Active&) = default;
};
BOOST_DESCRIBE_STRUCT(Active, (), (path, last_opened))
}  // namespace repository_entry
using RepositoryEntry = std::variant<repository_entry::Known, repository_entry::Provisioning, repository_entry::Active>;
// The key "status" must stay unused as a member name in all three alternatives; operation_type in
// Provisioning is an ordinary field, not the tag.
template <> struct JsonUnion<RepositoryEntry> { static constexpr UnionForm form{TagStyle::ByKey, "status", "RepositoryEntry"}; };

struct UnifiedStatePayload {
    SC_RECORD_NAME(UnifiedStatePayload)
    std::optional<RepoStatePayload> repo_state;
    std::optional<ProcessStatePayload> process_state;
    std::optional<AppSettingsPayload> app_settings;
    std::optional<AppRepoStatus> app_repo_status;
    // An absent list and an empty one are different states: the first is written as null, the
    // second is a list with no entries, and the two compare unequal.
    std::optional<std::vector<RepositoryEntry>> repository_entries;

    // Compact JSON with all five keys, absent sections as null.
    std::string serialize() const;

    friend bool operator==(const UnifiedStatePayload&, const UnifiedStatePayload&) = default;
};
// A new section has to be added here as well as in the struct, since Boost.Describe sees only the
// listed members.
BOOST_DESCRIBE_STRUCT(UnifiedStatePayload, (),
                      (repo_state, process_state, app_settings, app_repo_status, repository_entries))

}  // namespace shared_contracts
