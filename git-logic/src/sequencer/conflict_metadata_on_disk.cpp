/*
 * Builds the pair of sides shown for a conflict from what the repository holds on disk. The
 * libgit2 repository state selects a rule, which names the state file with the incoming commit,
 * the fallback title and the operation. The id read from that file is matched against local
 * branches, and the result becomes either a branch side or a commit side. Our side comes from
 * HEAD. Missing or unreadable data doesn't stop the work: zero ids and default titles fill the
 * gaps.
 */
#include "git_logic/sequencer/conflict_metadata_on_disk.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "git_logic/refs/local_branch_at_commit.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/text_encoding.hpp"

namespace git_logic::sequencer {

using repository::ReferenceHandle;
using refs::find_local_branch_at_commit;
using repository::utf8_or_none;
namespace {

namespace side = shared_contracts::conflict_side;
using shared_contracts::ConflictOperation;
using shared_contracts::ConflictSide;
using shared_contracts::ObjectId;

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string trim(std::string text) {
    // Text made only of whitespace yields an empty string here, so the search from the end below
    // always finds a character.
    const auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

std::filesystem::path git_dir(git_repository* repository) { return git_repository_path(repository); }

// An unborn or unreadable HEAD gives the name "HEAD" with a zero id. A HEAD whose short name is
// not UTF-8 also shows as "HEAD" but keeps its real id.
ConflictSide ours_side(git_repository* repository) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repository) == 0) {
        ReferenceHandle head(raw);
        const git_oid* target = git_reference_target(head.get());
        auto name = utf8_or_none(git_reference_shorthand(head.get()));
        if (target && name) return side::Branch{std::move(*name), ObjectId::from_git_oid(*target)};
        return side::Branch{"HEAD", target ? ObjectId::from_git_oid(*target) : ObjectId::zero()};
    }
    git_error_clear();
    return side::Branch{"HEAD", ObjectId::zero()};
}

// The default values are the rule for a state with no known operation: no file to read, so theirs
// becomes a commit with a zero id.
struct TheirsRule {
    std::optional<std::string> state_file;  // relative to the Git directory
    bool branch_allowed = false;
    const char* default_title = "Incoming changes";
    ConflictOperation operation = ConflictOperation::Unknown;
};

TheirsRule theirs_rule(git_repository* repository) {
    switch (git_repository_state(repository)) {
        case GIT_REPOSITORY_STATE_MERGE:
            return {"MERGE_HEAD", true, "Incoming merge", ConflictOperation::Merge};
        case GIT_REPOSITORY_STATE_REVERT:
        case GIT_REPOSITORY_STATE_REVERT_SEQUENCE:
            return {"REVERT_HEAD", false, "Reverted commit", ConflictOperation::Revert};
        case GIT_REPOSITORY_STATE_CHERRYPICK:
        case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE:
            return {"CHERRY_PICK_HEAD", false, "Cherry-picked commit", ConflictOperation::CherryPick};
        case GIT_REPOSITORY_STATE_REBASE:
        case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
        case GIT_REPOSITORY_STATE_REBASE_MERGE:
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX:
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE: {
            // The error_code overload keeps a failed check from throwing; failure counts as absent
            // and selects rebase-apply.
            std::error_code ec;
            const bool merge_dir = std::filesystem::exists(git_dir(repository) / "rebase-merge", ec);
            return {merge_dir ? "rebase-merge/onto" : "rebase-apply/onto", true, "Base commit", ConflictOperation::Rebase};
        }
        default:
            return {};
    }
}

}  // namespace

std::optional<ObjectId> read_state_file_oid(git_repository* repository, std::string_view relative_path) {
    std::ifstream file(git_dir(repository) / std::filesystem::path(relative_path), std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) return std::nullopt;
    // Git ends these files with a newline, which has to go before the hex text is parsed.
    auto parsed = ObjectId::from_hex(trim(std::move(content).str()));
    if (!parsed) return std::nullopt;
    return *parsed;
}

shared_contracts::ConflictMetadata compute_conflict_metadata_on_disk(git_repository* repository) {
    const TheirsRule rule = theirs_rule(repository);
    std::optional<ObjectId> commit;
    if (rule.state_file) commit = read_state_file_oid(repository, *rule.state_file);
    auto [name, title] = find_local_branch_at_commit(repository, commit);

    ConflictSide theirs;
    // A merge of a commit at the tip of local branch "topic" gives Branch "topic"; if no branch is
    // there, the commit's title is used, then "Incoming merge". Cherry-pick and revert give a
    // commit even when a branch points at it.
    if (rule.branch_allowed && name && commit) {
        theirs = side::Branch{std::move(*name), *commit};
    } else {
        theirs = side::Commit{commit.value_or(ObjectId::zero()), title.value_or(rule.default_title)};
    }
    return {ours_side(repository), std::move(theirs), rule.operation};
}

}  // namespace git_logic::sequencer
