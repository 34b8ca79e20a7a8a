#pragma once
// The operation another tool left in progress in the Git directory (merge, revert, cherry-pick,
// cherry-pick sequence, rebase), read from its state files.
#include <git2.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::sequencer {

struct OperationStep {
    static constexpr std::string_view kName = "OperationStep";
    shared_contracts::ObjectId commit_oid;
    std::string commit_title;
    friend bool operator==(const OperationStep&, const OperationStep&) = default;
};
BOOST_DESCRIBE_STRUCT(OperationStep, (), (commit_oid, commit_title))

namespace external_state {
struct Clean {
    static constexpr std::string_view kName = "Clean";
    friend bool operator==(const Clean&, const Clean&) = default;
};
BOOST_DESCRIBE_STRUCT(Clean, (), ())
struct Rebase {
    static constexpr std::string_view kName = "Rebase";
    shared_contracts::ObjectId original_head_oid;
    std::optional<std::string> original_head_ref;  // none: the rebase started on a detached HEAD
    shared_contracts::ObjectId onto_oid;
    std::vector<OperationStep> completed_steps;
    std::vector<OperationStep> remaining_steps;
    friend bool operator==(const Rebase&, const Rebase&) = default;
};
BOOST_DESCRIBE_STRUCT(Rebase, (), (original_head_oid, original_head_ref, onto_oid, completed_steps, remaining_steps))
struct Merge {
    static constexpr std::string_view kName = "Merge";
    shared_contracts::ObjectId original_head_oid;
    shared_contracts::ObjectId merge_head_oid;
    std::string merge_head_ref;  // the first line of MERGE_MSG
    friend bool operator==(const Merge&, const Merge&) = default;
};
BOOST_DESCRIBE_STRUCT(Merge, (), (original_head_oid, merge_head_oid, merge_head_ref))
struct Revert {
    static constexpr std::string_view kName = "Revert";
    shared_contracts::ObjectId original_head_oid;
    shared_contracts::ObjectId revert_head_oid;
    friend bool operator==(const Revert&, const Revert&) = default;
};
BOOST_DESCRIBE_STRUCT(Revert, (), (original_head_oid, revert_head_oid))
struct CherryPick {
    static constexpr std::string_view kName = "CherryPick";
    shared_contracts::ObjectId original_head_oid;
    shared_contracts::ObjectId cherry_pick_head_oid;
    std::string original_head_ref;
    friend bool operator==(const CherryPick&, const CherryPick&) = default;
};
BOOST_DESCRIBE_STRUCT(CherryPick, (), (original_head_oid, cherry_pick_head_oid, original_head_ref))
struct CherryPickSequence {
    static constexpr std::string_view kName = "CherryPickSequence";
    std::optional<std::string> original_head_ref;
    shared_contracts::ObjectId original_head_oid;
    std::vector<shared_contracts::ObjectId> completed_steps;
    std::vector<shared_contracts::ObjectId> remaining_steps;
    std::string operation = "cherry-pick";  // or "revert": a `git revert` of several commits
    friend bool operator==(const CherryPickSequence&, const CherryPickSequence&) = default;
};
BOOST_DESCRIBE_STRUCT(CherryPickSequence, (),
                      (original_head_ref, original_head_oid, completed_steps, remaining_steps, operation))
}  // namespace external_state

using ExternalOperationState =
    std::variant<external_state::Clean, external_state::Rebase, external_state::Merge, external_state::Revert,
                 external_state::CherryPick, external_state::CherryPickSequence>;

// The name of a libgit2 repository state as logs and errors write it ("Clean", "Merge",
// "RebaseInteractive", "ApplyMailbox", ...).
std::string_view repository_state_name(int state);

// Reads the state files of the operation in progress; nothing is changed. Bisect and git am
// are refused as states that cannot be aborted here. A sequencer/head file makes a sequence of
// picks or reverts whatever else is there, as for git: the sequence of a revert, and one whose
// stopped pick was already committed, abort to where the sequence started.
shared_contracts::Result<ExternalOperationState> parse_external_operation_state(git_repository* repository);

// The stash commit a rebase saved the working tree in before it started (the "autostash"
// file of its state folder), when there is one.
std::optional<shared_contracts::ObjectId> rebase_autostash(git_repository* repository);

// The commit a cherry-pick sequence last left HEAD at (sequencer/abort-safety), when recorded.
std::optional<shared_contracts::ObjectId> sequencer_abort_safety(git_repository* repository);

}  // namespace git_logic::sequencer
