// JSON forms of the repository read results.
#include <gtest/gtest.h>

#include "shared_contracts/json_writer.hpp"
#include "shared_contracts/read_results.hpp"

using namespace shared_contracts;

namespace {
// Object ids here are forty hex digits. Giving the three ids different letters makes a swapped
// field visible in the expected text: kA is the commit or branch head, while kB stands for the
// upstream, the other side of a conflict or the second id of a page.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// Used as the tree id alone, so a commit that wrote its own id as tree_id would fail.
const std::string kT = "cccccccccccccccccccccccccccccccccccccccc";
// The result of from_hex is dereferenced without a check, so callers must pass a well-formed id.
ObjectId id(const std::string& hex) { return *ObjectId::from_hex(hex); }

// Builds a commit with no body and no parents, so its JSON has a null body and an empty
// parent_oids list. The base time 1709283907 is 2024-03-01T09:05:07Z, and extra moves it by a
// fraction of a second.
CachedCommit commit(std::chrono::nanoseconds extra = {}) {
    // Author and committer are different people, so exchanging the two would change the output.
    return {id(kA), "Add a", std::nullopt, {"Ann", "ann@example.com"}, {"Bob", "bob@example.com"},
            utc_from_unix_seconds(1709283907) + extra, {}, id(kT)};
}
}  // namespace

// Compares whole strings, so key order, spacing and explicit nulls are all part of the checked
// form. Adding, renaming or moving a field in one of these types means editing the expected text
// here.
TEST(ReadResultsJson, WrittenFormsTable) {
    // The three flags stand for ancestor, ours and theirs, and the sizes follow as ours, theirs,
    // ancestor. Ours is flagged present yet has no size, which shows that a missing size is
    // written as null whatever the flag says.
    conflict_status::Conflicted unclassified{conflict_type::Unclassified{false, true, true}, conflict_content_type::Binary{},
                                             std::nullopt, 12, std::nullopt};
    // A conflict type without fields is written as the bare string "ModifyDelete", while
    // Unclassified becomes an object keyed by its name. The sizes 5, 6 and 7 differ to pin their
    // order, and a marker count of 0 is still written.
    conflict_status::Conflicted modify_delete{conflict_type::ModifyDelete{}, conflict_content_type::Text{0}, 5, 6, 7};
    // The json member holds finished output, so one table can cover many types, each picking its
    // own to_json overload while the table is built.
    struct Case {
        std::string name;
        std::string json;
        std::string expected;
    };
    // Some rows pin edge cases. A whole second has no fraction, 500 ms gives .500 and 1500 ns
    // gives .000001500, so the digits come in groups of three or nine here. A behind count of
    // 18446744073709551615, the largest 64-bit unsigned value, must keep every digit. Unknown
    // counts are null, unlike a known 0. Branch keys are in camel case (headOid), while the other
    // types use underscores (head_oid).
    const Case cases[] = {
        {"unconflicted file with nulls", to_json(ChangedFile{"a.txt", std::nullopt, ChangeType::Modified, std::nullopt, {}, std::nullopt, std::nullopt, false}),
         R"({"path":"a.txt","old_path":null,"change_type":"Modified","content_hash":null,"conflict_status":{"status":"Unconflicted"},"before_size_bytes":null,"after_size_bytes":null,"is_submodule":false})"},
        {"renamed file", to_json(ChangedFile{"n.txt", "o.txt", ChangeType::Renamed, "h1", {}, 3, 4, true}),
         R"({"path":"n.txt","old_path":"o.txt","change_type":"Renamed","content_hash":"h1","conflict_status":{"status":"Unconflicted"},"before_size_bytes":3,"after_size_bytes":4,"is_submodule":true})"},
        {"unclassified binary conflict", to_json(ConflictStatus{unclassified}),
         R"({"status":"Conflicted","conflict_type":{"Unclassified":{"has_ancestor":false,"has_our":true,"has_their":true}},"content_type":{"type":"Binary"},"ours_size_bytes":null,"theirs_size_bytes":12,"ancestor_size_bytes":null})"},
        {"classified text conflict", to_json(ConflictStatus{modify_delete}),
         R"({"status":"Conflicted","conflict_type":"ModifyDelete","content_type":{"type":"Text","marker_count":0},"ours_size_bytes":5,"theirs_size_bytes":6,"ancestor_size_bytes":7})"},
        {"change types", to_json(std::vector<ChangeType>{ChangeType::Added, ChangeType::Modified, ChangeType::Deleted, ChangeType::Renamed, ChangeType::TypeChanged}),
         R"(["Added","Modified","Deleted","Renamed","TypeChanged"])"},
        {"conflict metadata with a missing side",
         to_json(ConflictMetadata{conflict_side::Branch{"HEAD", ObjectId::zero()}, conflict_side::Commit{id(kB), "t"}, ConflictOperation::Unknown}),
         R"({"ours":{"type":"Branch","name":"HEAD","head_oid":"0000000000000000000000000000000000000000"},"theirs":{"type":"Commit","oid":")" + kB + R"(","title":"t"},"operation":"Unknown"})"},
        {"conflict operations", to_json(std::vector<ConflictOperation>{ConflictOperation::Merge, ConflictOperation::Rebase, ConflictOperation::CherryPick, ConflictOperation::Revert, ConflictOperation::Reorder}),
         R"(["Merge","Rebase","CherryPick","Revert","Reorder"])"},
        {"root commit without body", to_json(commit()),
         R"({"id":")" + kA + R"(","title":"Add a","body":null,"author":{"name":"Ann","email":"ann@example.com"},"committer":{"name":"Bob","email":"bob@example.com"},"timestamp":"2024-03-01T09:05:07Z","parent_oids":[],"tree_id":")" + kT + R"("})"},
        {"commit time 500 ms", to_json(commit(std::chrono::milliseconds(500))).substr(0, 0) + to_json(utc_from_unix_seconds(1709283907) + std::chrono::milliseconds(500)),
         R"("2024-03-01T09:05:07.500Z")"},
        {"commit time 1500 ns", to_json(utc_from_unix_seconds(1709283907) + std::chrono::nanoseconds(1500)),
         R"("2024-03-01T09:05:07.000001500Z")"},
        {"branch without upstream", to_json(BranchInfo{"refs/heads/main", id(kA), std::nullopt, std::nullopt, 0, 0, true}),
         R"({"id":"refs/heads/main","headOid":")" + kA + R"(","upstreamId":null,"upstreamOid":null,"ahead":0,"behind":0,"isLocal":true,"remoteName":null,"pushRemoteName":null})"},
        {"branch with upstream", to_json(BranchInfo{"refs/heads/f", id(kA), "refs/remotes/origin/f", id(kB), 2, 18446744073709551615ull, true, "origin", "fork"}),
         R"({"id":"refs/heads/f","headOid":")" + kA + R"(","upstreamId":"refs/remotes/origin/f","upstreamOid":")" + kB + R"(","ahead":2,"behind":18446744073709551615,"isLocal":true,"remoteName":"origin","pushRemoteName":"fork"})"},
        {"branch whose counts are unknown", to_json(BranchInfo{"refs/heads/f", id(kA), "refs/remotes/origin/f", id(kB), std::nullopt, std::nullopt, true}),
         R"({"id":"refs/heads/f","headOid":")" + kA + R"(","upstreamId":"refs/remotes/origin/f","upstreamOid":")" + kB + R"(","ahead":null,"behind":null,"isLocal":true,"remoteName":null,"pushRemoteName":null})"},
        {"unborn branch", to_json(HeadState{head_state::AttachedBranch{"refs/heads/main", std::nullopt}}),
         R"({"type":"AttachedBranch","branch_ref":"refs/heads/main","head_oid":null})"},
        {"detached head", to_json(HeadState{head_state::DetachedHead{id(kA)}}), R"({"type":"DetachedHead","head_oid":")" + kA + R"("})"},
        {"repo clean", to_json(GitRepoState{git_repo_state::Clean{}}), R"({"type":"Clean"})"},
        {"repo cherry-picking", to_json(GitRepoState{git_repo_state::CherryPicking{}}), R"({"type":"CherryPicking"})"},
        {"repo locked", to_json(GitRepoState{git_repo_state::Locked{"T", "D"}}), R"({"type":"Locked","title":"T","description":"D"})"},
        {"lfs", to_json(std::vector<LfsStatus>{LfsStatus::NotUsed, LfsStatus::Active, LfsStatus::Misconfigured}), R"(["NotUsed","Active","Misconfigured"])"},
        {"last history page", to_json(CommitHistoryPage{{id(kA), id(kB)}, {commit()}, std::nullopt, {}}),
         R"({"commit_ids":[")" + kA + R"(",")" + kB + R"("],"hydrated_commits":[)" + to_json(commit()) + R"(],"next_page_token":null,"avatar_map":{}})"},
        {"history page with token and avatars", to_json(CommitHistoryPage{{id(kA)}, {}, id(kA), {{"ann@example.com", "/app/avatars/a.png"}}}),
         R"({"commit_ids":[")" + kA + R"("],"hydrated_commits":[],"next_page_token":")" + kA + R"(","avatar_map":{"ann@example.com":"/app/avatars/a.png"}})"},
        {"commit details", to_json(CommitDetailsResponse{{}, {}}), R"({"commits":[],"avatar_map":{}})"},
    };
    // EXPECT_EQ does not stop at a mismatch, so one run reports every differing row by name.
    for (const auto& c : cases) EXPECT_EQ(c.json, c.expected) << c.name;
}
