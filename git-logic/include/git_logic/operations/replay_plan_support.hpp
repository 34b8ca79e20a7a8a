#pragma once
// What the planning steps of the history rewrites share: where HEAD is when the plan is made,
// and which references may be rewritten at all.
#include <git2.h>

#include <string>
#include <string_view>

#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::operations {

struct HeadAtPlan {
    std::string ref_name;              // full reference name; "HEAD" when detached or not UTF-8
    shared_contracts::ObjectId commit;  // the commit HEAD names
};

// HEAD's reference and commit; an unborn HEAD fails like any other read failure, with the
// context "Failed to get repository HEAD".
shared_contracts::Result<HeadAtPlan> read_head_at_plan(git_repository* repository);

// Only local branches are rewritten: a remote-tracking branch would be put back by the next
// fetch, and any other reference is not a branch at all. A branch another worktree has checked
// out is refused as the finish would refuse it (check_branch_may_move).
shared_contracts::Result<void> require_local_branch_target(git_repository* repository,
                                                           std::string_view target_branch_ref);

}  // namespace git_logic::operations
