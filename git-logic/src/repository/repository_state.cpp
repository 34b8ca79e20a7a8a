/*
 * Reduces libgit2's repository state to the smaller set of states the application reports,
 * treating a single operation and its sequence form alike.
 */
#include "git_logic/repository/repository_state.hpp"

namespace git_logic::repository {

shared_contracts::GitRepoState map_repository_state(git_repository* repository) {
    namespace s = shared_contracts::git_repo_state;
    switch (git_repository_state(repository)) {
        case GIT_REPOSITORY_STATE_MERGE: return s::Merging{};
        case GIT_REPOSITORY_STATE_REVERT:
        case GIT_REPOSITORY_STATE_REVERT_SEQUENCE: return s::Reverting{};
        case GIT_REPOSITORY_STATE_CHERRYPICK:
        case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE: return s::CherryPicking{};
        case GIT_REPOSITORY_STATE_REBASE:
        case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
        case GIT_REPOSITORY_STATE_REBASE_MERGE:
        // A mailbox being applied counts as a rebase, since libgit2 has a state that cannot tell
        // the two apart.
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX:
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE: return s::Rebasing{};
        case GIT_REPOSITORY_STATE_BISECT: return s::Locked{kBisectTitle, kBisectDescription};
        // Takes the idle state and any value not listed above.
        default: return s::Clean{};
    }
}

}  // namespace git_logic::repository
