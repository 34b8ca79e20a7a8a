/*
 * Plain value records for changed files, conflicts, commits, branches, the head and the
 * repository's state, with no behaviour written here beyond member-wise comparison. Each struct is
 * paired with a Boost.Describe list of its members, and each std::variant with a JsonUnion
 * specialisation that sets how its alternatives are tagged in JSON. Small records nest in larger
 * ones, as ConflictType does in Conflicted, then ConflictStatus, then ChangedFile, so a type must
 * stand above those that hold it. A default-constructed variant holds its first alternative, so
 * the order of alternatives also fixes the defaults.
 */
#pragma once
// Records the repository reading and the status scan hand out.
#include <boost/describe.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared_contracts/json_forms.hpp"
#include "shared_contracts/object_id.hpp"
#include "shared_contracts/timestamp.hpp"

namespace shared_contracts {

enum class ChangeType { Added, Modified, Deleted, Renamed, TypeChanged };
// Boost.Describe knows only the enumerators listed here. One added to the enum but not to this
// list still compiles, yet has no described name.
BOOST_DESCRIBE_ENUM(ChangeType, Added, Modified, Deleted, Renamed, TypeChanged)

namespace conflict_type {
// As the first alternative this is what a default ConflictType holds, with all three flags false.
// The flags are independent, so eight combinations can be expressed, for example ancestor and ours
// present with theirs absent.
struct Unclassified {
    static constexpr std::string_view kName = "Unclassified";
    bool has_ancestor = false;
    bool has_our = false;
    bool has_their = false;
    friend bool operator==(const Unclassified&, const Unclassified&) = default;
};
// Keep this list in step with the struct. The defaulted comparison covers every declared member,
// so one missing here would still make two records unequal while code that walks the description
// never sees the difference.
BOOST_DESCRIBE_STRUCT(Unclassified, (), (has_ancestor, has_our, has_their))
SC_UNIT_VARIANT(AddAdd)
SC_UNIT_VARIANT(DeleteModify)
SC_UNIT_VARIANT(ModifyDelete)
SC_UNIT_VARIANT(ModifyModify)
SC_UNIT_VARIANT(DeleteDelete)
}  // namespace conflict_type
using ConflictType = std::variant<conflict_type::Unclassified, conflict_type::AddAdd, conflict_type::DeleteModify,
                                  conflict_type::ModifyDelete, conflict_type::ModifyModify, conflict_type::DeleteDelete>;
// Stands outside the nested namespace because a specialisation must be declared in a namespace
// enclosing its template. It must also come before the first use of JsonUnion<ConflictType>, or
// the program is ill-formed. The key is empty here, while the ByKey unions below each name one.
template <> struct JsonUnion<ConflictType> { static constexpr UnionForm form{TagStyle::External, {}, "ConflictType"}; };

namespace conflict_content_type {
struct Text {
    static constexpr std::string_view kName = "Text";
    // A default ConflictContentType is Text with 0 markers, not Binary, so a binary file has to be
    // set explicitly.
    std::uint32_t marker_count = 0;
    friend bool operator==(const Text&, const Text&) = default;
};
BOOST_DESCRIBE_STRUCT(Text, (), (marker_count))
SC_UNIT_VARIANT(Binary)
}  // namespace conflict_content_type
using ConflictContentType = std::variant<conflict_content_type::Text, conflict_content_type::Binary>;
template <> struct JsonUnion<ConflictContentType> { static constexpr UnionForm form{TagStyle::ByKey, "type", "ConflictContentType"}; };

namespace conflict_status {
SC_UNIT_VARIANT(Unconflicted)
struct Conflicted {
    static constexpr std::string_view kName = "Conflicted";
    ConflictType conflict_type;
    ConflictContentType content_type;
    // Each size is optional on its own, and an empty optional is not equal to a size of 0. The
    // 32-bit type ends at 4294967295 bytes, so a wider count needs a range check before it is
    // stored.
    std::optional<std::uint32_t> ours_size_bytes;
    std::optional<std::uint32_t> theirs_size_bytes;
    std::optional<std::uint32_t> ancestor_size_bytes;
    friend bool operator==(const Conflicted&, const Conflicted&) = default;
};
BOOST_DESCRIBE_STRUCT(Conflicted, (),
                      (conflict_type, content_type, ours_size_bytes, theirs_size_bytes, ancestor_size_bytes))
}  // namespace conflict_status
using ConflictStatus = std::variant<conflict_status::Unconflicted, conflict_status::Conflicted>;
// This union is tagged by "status", whereas the content_type inside Conflicted is tagged by "type"
// and its conflict_type uses the external form. A reader of the JSON has to choose the form for
// each level.
template <> struct JsonUnion<ConflictStatus> { static constexpr UnionForm form{TagStyle::ByKey, "status", "ConflictStatus"}; };

// Nothing in the record ties old_path to change_type, or conflict_status to the sizes; the code
// that fills it must keep them consistent.
struct ChangedFile {
    static constexpr std::string_view kName = "ChangedFile";
    std::string path;
    std::optional<std::string> old_path;
    // The initialiser matters: value 0 of the enum is Added, so zeroing the field would not give
    // this default.
    ChangeType change_type = ChangeType::Modified;
    std::optional<std::string> content_hash;
    ConflictStatus conflict_status;
    std::optional<std::uint32_t> before_size_bytes;
    std::optional<std::uint32_t> after_size_bytes;
    bool is_submodule = false;
    friend bool operator==(const ChangedFile&, const ChangedFile&) = default;
};
BOOST_DESCRIBE_STRUCT(ChangedFile, (),
                      (path, old_path, change_type, content_hash, conflict_status, before_size_bytes,
                       after_size_bytes, is_submodule))

namespace conflict_side {
struct Branch {
    static constexpr std::string_view kName = "Branch";
    std::string name;  // short name, or "HEAD"
    ObjectId head_oid;
    friend bool operator==(const Branch&, const Branch&) = default;
};
BOOST_DESCRIBE_STRUCT(Branch, (), (name, head_oid))
struct Commit {
    static constexpr std::string_view kName = "Commit";
    ObjectId oid;
    std::string title;
    friend bool operator==(const Commit&, const Commit&) = default;
};
BOOST_DESCRIBE_STRUCT(Commit, (), (oid, title))
}  // namespace conflict_side
using ConflictSide = std::variant<conflict_side::Branch, conflict_side::Commit>;
// Neither alternative has a member called "type", so the tag cannot clash with a field name. Keep
// that true when adding members to Branch or Commit.
template <> struct JsonUnion<ConflictSide> { static constexpr UnionForm form{TagStyle::ByKey, "type", "ConflictSide"}; };

enum class ConflictOperation { Merge, Rebase, CherryPick, Revert, Reorder, Unknown };
BOOST_DESCRIBE_ENUM(ConflictOperation, Merge, Rebase, CherryPick, Revert, Reorder, Unknown)

struct ConflictMetadata {
    static constexpr std::string_view kName = "ConflictMetadata";
    ConflictSide ours;
    ConflictSide theirs;
    // Unknown is the last enumerator, not the zero one, so it has to be named here for an unfilled
    // record to avoid claiming a merge.
    ConflictOperation operation = ConflictOperation::Unknown;
    friend bool operator==(const ConflictMetadata&, const ConflictMetadata&) = default;
};
BOOST_DESCRIBE_STRUCT(ConflictMetadata, (), (ours, theirs, operation))

struct Author {
    static constexpr std::string_view kName = "Author";
    std::string name;
    std::string email;
    friend bool operator==(const Author&, const Author&) = default;
};
BOOST_DESCRIBE_STRUCT(Author, (), (name, email))

struct CachedCommit {
    static constexpr std::string_view kName = "CachedCommit";
    ObjectId id;
    std::string title;
    std::optional<std::string> body;
    Author author;
    Author committer;
    // The empty braces value-initialise the time. There is one timestamp for the whole commit,
    // since Author carries only a name and an e-mail address.
    UtcTime timestamp{};
    // Order counts in comparison: parents A, B and parents B, A make two unequal records. A commit
    // without parents has an empty list.
    std::vector<ObjectId> parent_oids;
    ObjectId tree_id;
    friend bool operator==(const CachedCommit&, const CachedCommit&) = default;
};
BOOST_DESCRIBE_STRUCT(CachedCommit, (), (id, title, body, author, committer, timestamp, parent_oids, tree_id))

// The one record with camelCase keys; the member names are the JSON keys.
struct BranchInfo {
    static constexpr std::string_view kName = "BranchInfo";
    std::string id;  // full reference name
    ObjectId headOid;
    std::optional<std::string> upstreamId;
    // Separate from upstreamId, so the record can name an upstream and still have no commit for
    // it.
    std::optional<ObjectId> upstreamOid;
    // Commits of the tip the upstream lacks, and the other way round (0 with no upstream); null
    // when the walk could not count them (a commit on the way cannot be read): a count that
    // cannot be made is unknown, never 0.
    std::optional<std::uint64_t> ahead = 0;
    // Starts at 0, not null, so code whose walk fails must reset the optional itself. Left alone,
    // the branch would read as having nothing to catch up on.
    std::optional<std::uint64_t> behind = 0;
    bool isLocal = false;
    // The remote of a remote-tracking branch (the one whose fetch refspec maps onto it), or of a
    // local branch's upstream; never taken from the reference's name.
    std::optional<std::string> remoteName;
    // Where a push of a local branch goes (its push remote), when that remote is configured.
    std::optional<std::string> pushRemoteName;
    friend bool operator==(const BranchInfo&, const BranchInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(BranchInfo, (), (id, headOid, upstreamId, upstreamOid, ahead, behind, isLocal, remoteName,
                                       pushRemoteName))

namespace head_state {
struct AttachedBranch {
    static constexpr std::string_view kName = "AttachedBranch";
    std::string branch_ref;
    // A default HeadState is an AttachedBranch with an empty branch_ref and this field absent,
    // which looks like an unborn branch; a holder that needs to say "no head known" must wrap the
    // variant in an optional.
    std::optional<ObjectId> head_oid;  // absent while unborn
    friend bool operator==(const AttachedBranch&, const AttachedBranch&) = default;
};
BOOST_DESCRIBE_STRUCT(AttachedBranch, (), (branch_ref, head_oid))
struct DetachedHead {
    static constexpr std::string_view kName = "DetachedHead";
    std::optional<ObjectId> head_oid;
    friend bool operator==(const DetachedHead&, const DetachedHead&) = default;
};
BOOST_DESCRIBE_STRUCT(DetachedHead, (), (head_oid))
}  // namespace head_state
using HeadState = std::variant<head_state::AttachedBranch, head_state::DetachedHead>;
template <> struct JsonUnion<HeadState> { static constexpr UnionForm form{TagStyle::ByKey, "type", "HeadState"}; };

namespace git_repo_state {
SC_UNIT_VARIANT(Clean)
SC_UNIT_VARIANT(Rebasing)
SC_UNIT_VARIANT(Merging)
SC_UNIT_VARIANT(Reverting)
SC_UNIT_VARIANT(CherryPicking)
struct Locked {
    static constexpr std::string_view kName = "Locked";
    std::string title;
    std::string description;
    friend bool operator==(const Locked&, const Locked&) = default;
};
BOOST_DESCRIBE_STRUCT(Locked, (), (title, description))
}  // namespace git_repo_state
using GitRepoState = std::variant<git_repo_state::Clean, git_repo_state::Rebasing, git_repo_state::Merging,
                                  git_repo_state::Reverting, git_repo_state::CherryPicking, git_repo_state::Locked>;
// Only Locked carries members; the other five alternatives differ by their tag alone.
template <> struct JsonUnion<GitRepoState> { static constexpr UnionForm form{TagStyle::ByKey, "type", "GitRepoState"}; };

enum class LfsStatus { NotUsed, Active, Misconfigured };
BOOST_DESCRIBE_ENUM(LfsStatus, NotUsed, Active, Misconfigured)

// E-mail address -> local path of the cached avatar image.
using AvatarMap = std::map<std::string, std::string>;

// The ids and the full records are separate lists, and the type does not force equal lengths or
// matching positions. Pair them through CachedCommit::id rather than by index.
struct CommitHistoryPage {
    static constexpr std::string_view kName = "CommitHistoryPage";
    std::vector<ObjectId> commit_ids;
    std::vector<CachedCommit> hydrated_commits;
    // A commit id rather than a numeric offset; an empty optional is distinct from any id.
    std::optional<ObjectId> next_page_token;
    AvatarMap avatar_map;
    friend bool operator==(const CommitHistoryPage&, const CommitHistoryPage&) = default;
};
BOOST_DESCRIBE_STRUCT(CommitHistoryPage, (), (commit_ids, hydrated_commits, next_page_token, avatar_map))

struct CommitDetailsResponse {
    static constexpr std::string_view kName = "CommitDetailsResponse";
    std::vector<CachedCommit> commits;
    // A std::map holds one path per address, so commits sharing an e-mail address share one entry.
    AvatarMap avatar_map;
    friend bool operator==(const CommitDetailsResponse&, const CommitDetailsResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(CommitDetailsResponse, (), (commits, avatar_map))

}  // namespace shared_contracts
