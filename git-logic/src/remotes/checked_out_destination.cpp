/*
 * Tests listed remote refs against the fetch refspecs and returns a refusal text for the first
 * local branch that the fetch would write while a worktree uses it. No value means no such clash
 * was found.
 */
#include "git_logic/remotes/checked_out_destination.hpp"

#include <fmt/format.h>

#include "git_logic/refs/branch_move_guard.hpp"
#include "git_logic/remotes/refspec_names.hpp"
#include "git_logic/remotes/route.hpp"

namespace git_logic::remotes {

std::optional<std::string> checked_out_destination_refusal(git_repository& repo,
                                                           const std::vector<std::string>& refspecs,
                                                           const std::vector<ListedRef>& listed) {
    for (const auto& text : refspecs) {
        const auto spec = parsed_refspec(text, true);
        // An entry that does not parse is skipped here rather than reported.
        if (!spec) continue;
        for (const auto& ref : listed) {
            // A peeled entry repeats the object behind a tag and is not a ref that can be fetched
            // by name.
            if (ref.name.ends_with("^{}")) continue;
            // Expanded as git expands it: "main" and "heads/main" are refs/heads/main.
            const auto destination = fetch_destination(*spec, ref.name);
            if (!destination || !destination->starts_with("refs/heads/")) continue;
            if (excluded_by_negative_refspec(refspecs, ref.name)) continue;
            if (const auto folder = refs::worktree_with_branch(&repo, *destination))
                return fmt::format("refusing to fetch into branch '{}' checked out at '{}'", *destination,
                                   folder->string());
        }
    }
    return std::nullopt;
}

}  // namespace git_logic::remotes
