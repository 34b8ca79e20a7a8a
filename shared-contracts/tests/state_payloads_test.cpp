// The state payload and the shortest float texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared_contracts/float_format.hpp"
#include "shared_contracts/json_writer.hpp"
#include "shared_contracts/state_payloads.hpp"

using namespace shared_contracts;

// Pins where plain digits give way to an exponent: 1e-6 is still 0.000001 but 1e-7 is not, and
// 1e12 is written out in full while 1e13 is not. Whole numbers keep a trailing .0, and 5/7 needs
// just the eight digits 0.71428573 to identify the float. NaN and the infinities become null
// because JSON has no number for them.
TEST(FloatFormat, F32ShortestRoundTripTable) {
    struct Case {
        float value;
        std::string text;
    } cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {0.62f, "0.62"},
        {0.1f, "0.1"},
        {0.5f, "0.5"},
        {0.9f, "0.9"},
        {5.0f / 7.0f, "0.71428573"},
        {1e-6f, "0.000001"},
        {1.5e-5f, "0.000015"},
        {1e-7f, "1e-7"},
        {1.25e-7f, "1.25e-7"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1.5e13f, "1.5e13"},
        {123.456f, "123.456"},
        {16777216.0f, "16777216.0"},
        {-2.5f, "-2.5"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::nanf(""), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    // Comparing texts instead of values lets the table tell -0.0 from 0.0 and include NaN, which
    // never equals itself.
    for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

// The limits differ from the float ones: 0.00001 is plain but 0.000001 becomes 1e-6, and 1e15 is
// plain but 1e16 is not. A change made to one formatter therefore can't simply be copied to the
// other.
TEST(FloatFormat, F64ShortestRoundTripTable) {
    struct Case {
        double value;
        std::string text;
    } cases[] = {
        {0.0, "0.0"},
        {400.0, "400.0"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1.5e15, "1500000000000000.0"},
        {1e17, "1e17"},
        {123456.789, "123456.789"},
        {-33.3, "-33.3"},
        {1.0 / 3.0, "0.3333333333333333"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

TEST(StatePayloadJson, SectionsAndEntriesTable) {
    UnifiedStatePayload empty_list;
    // A list that is set but empty must be written as [], while the untouched sections of the same
    // payload stay null.
    empty_list.repository_entries = std::vector<RepositoryEntry>{};
    UnifiedStatePayload idle;
    // A default process state is a present section: it reports Idle with a null completion report,
    // instead of making the whole section null.
    idle.process_state = ProcessStatePayload{};
    // This None is a value of its own and is written as {"type":"None"}; a section left unset
    // gives null.
    idle.app_repo_status = app_repo_status::None{};
    // The nested braces are the payload, its list of accounts and one account of host and
    // username.
    idle.app_settings = AppSettingsPayload{{{"github.com", "octo"}}};
    UnifiedStatePayload repo;
    // Relies on the defaults of the view model: a Clean repository state, LFS NotUsed, empty lists
    // and has_remotes false. Changing a default changes the expected row.
    repo.repo_state = RepoStatePayload{};

    struct Case {
        std::string name;
        std::string json;
        std::string expected;
    };
    // The entry rows cover the number edges. A last_opened of -5 shows the time is signed. The
    // progress 0.1f must come out as 0.1, not as the longer digits it would show after widening to
    // double, and 0 and 1 keep their .0. A NaN progress is written as null with its key still
    // present.
    const Case cases[] = {
        {"no section", UnifiedStatePayload{}.serialize(),
         R"({"repo_state":null,"process_state":null,"app_settings":null,"app_repo_status":null,"repository_entries":null})"},
        {"empty list differs from null", empty_list.serialize(),
         R"({"repo_state":null,"process_state":null,"app_settings":null,"app_repo_status":null,"repository_entries":[]})"},
        {"idle processor, none status, accounts", idle.serialize(),
         R"({"repo_state":null,"process_state":{"processor_status":"Idle","last_completion_report":null},"app_settings":{"authenticated_accounts":[{"host":"github.com","username":"octo"}]},"app_repo_status":{"type":"None"},"repository_entries":null})"},
        {"empty repository view", repo.serialize(),
         R"({"repo_state":{"view_model":{"workspace_head":null,"available_branches":[],"git_repo_state":{"type":"Clean"},"repository_path":null,"conflict_metadata_on_disk":null,"lfs_status":"NotUsed","files":[],"has_remotes":false},"hydrated_commits":[],"avatar_map":{}},"process_state":null,"app_settings":null,"app_repo_status":null,"repository_entries":null})"},
        {"known before 1970", to_json(RepositoryEntry{repository_entry::Known{"/r/a", -5}}),
         R"({"status":"Known","path":"/r/a","last_opened":-5})"},
        {"active", to_json(RepositoryEntry{repository_entry::Active{"/r/b", 1700000000}}),
         R"({"status":"Active","path":"/r/b","last_opened":1700000000})"},
        {"provisioning", to_json(RepositoryEntry{repository_entry::Provisioning{"/r/c", "op1", "Clone", 0.1f, "Connecting to remote..."}}),
         R"({"status":"Provisioning","path":"/r/c","operation_id":"op1","operation_type":"Clone","progress_percent":0.1,"current_step":"Connecting to remote..."})"},
        {"provisioning nan", to_json(RepositoryEntry{repository_entry::Provisioning{"/r/c", "op1", "Clone", std::nanf(""), "x"}}),
         R"({"status":"Provisioning","path":"/r/c","operation_id":"op1","operation_type":"Clone","progress_percent":null,"current_step":"x"})"},
        {"provisioning zero and one", to_json(std::vector<RepositoryEntry>{repository_entry::Provisioning{"p", "i", "Clone", 0.0f, ""}, repository_entry::Provisioning{"p", "i", "Clone", 1.0f, ""}}),
         R"([{"status":"Provisioning","path":"p","operation_id":"i","operation_type":"Clone","progress_percent":0.0,"current_step":""},{"status":"Provisioning","path":"p","operation_id":"i","operation_type":"Clone","progress_percent":1.0,"current_step":""}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.json, c.expected) << c.name;
}

// Sets all eight fields of the view model, in contrast to the default one in the table above, and
// compares the full text so that the order of keys is fixed at each level.
TEST(StatePayloadJson, FullViewModelKeepsDeclaredOrder) {
    // The same id fills every object id field, so this test checks where ids appear but can't
    // notice two of them being exchanged.
    const auto a = *ObjectId::from_hex(std::string(40, 'a'));
    ViewModelData vm;
    vm.workspace_head = head_state::AttachedBranch{"refs/heads/main", a};
    vm.available_branches = {BranchInfo{"refs/heads/main", a, std::nullopt, std::nullopt, 0, 0, true}};
    vm.git_repo_state = git_repo_state::Merging{};
    vm.repository_path = "/work/r";
    vm.conflict_metadata_on_disk =
        ConflictMetadata{conflict_side::Branch{"main", a}, conflict_side::Commit{a, "x"}, ConflictOperation::Merge};
    vm.lfs_status = LfsStatus::Active;
    // An added file has no earlier size, so before_size_bytes is null while after_size_bytes is 1.
    vm.files = {ChangedFile{"f", std::nullopt, ChangeType::Added, "h", {}, std::nullopt, 1, false}};
    vm.has_remotes = true;
    // The text form of the id above; the two must be changed together.
    const std::string A(40, 'a');
    EXPECT_EQ(to_json(vm),
              R"({"workspace_head":{"type":"AttachedBranch","branch_ref":"refs/heads/main","head_oid":")" + A +
                  R"("},"available_branches":[{"id":"refs/heads/main","headOid":")" + A +
                  R"(","upstreamId":null,"upstreamOid":null,"ahead":0,"behind":0,"isLocal":true,"remoteName":null,"pushRemoteName":null}],"git_repo_state":{"type":"Merging"},"repository_path":"/work/r","conflict_metadata_on_disk":{"ours":{"type":"Branch","name":"main","head_oid":")" +
                  A + R"("},"theirs":{"type":"Commit","oid":")" + A +
                  R"(","title":"x"},"operation":"Merge"},"lfs_status":"Active","files":[{"path":"f","old_path":null,"change_type":"Added","content_hash":"h","conflict_status":{"status":"Unconflicted"},"before_size_bytes":null,"after_size_bytes":1,"is_submodule":false}],"has_remotes":true})");
    // A copy is independent of its source.
    ViewModelData copy = vm;
    // Clearing the source after the copy would also empty the copy if both shared one list.
    vm.files.clear();
    EXPECT_EQ(copy.files.size(), 1u);
}
