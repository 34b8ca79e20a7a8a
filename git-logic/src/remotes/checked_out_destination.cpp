#include "git_logic/remotes/checked_out_destination.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "git_logic/refs/branch_move_guard.hpp"
#include "git_logic/remotes/route.hpp"

namespace git_logic::remotes {

std::optional<std::string> checked_out_destination_refusal(git_repository& repo,
                                                           const std::vector<std::string>& refspecs,
                                                           const std::vector<ListedRef>& listed) {
    std::vector<repository::RefspecHandle> excluded;
    for (const auto& text : refspecs)
        if (text.starts_with('^'))
            if (auto spec = parsed_refspec(std::string_view(text).substr(1), true)) excluded.push_back(std::move(spec));
    for (const auto& text : refspecs) {
        const auto spec = parsed_refspec(text, true);
        if (!spec || !git_refspec_dst(spec.get()) || !*git_refspec_dst(spec.get())) continue;
        for (const auto& ref : listed) {
            if (ref.name.ends_with("^{}") || !git_refspec_src_matches(spec.get(), ref.name.c_str())) continue;
            if (std::ranges::any_of(excluded, [&](const repository::RefspecHandle& e) {
                    return git_refspec_src_matches(e.get(), ref.name.c_str()) != 0;
                }))
                continue;
            const auto destination = refspec_transformed(*spec, ref.name, false);
            if (!destination || !destination->starts_with("refs/heads/")) continue;
            if (const auto folder = refs::worktree_with_branch(&repo, *destination))
                return fmt::format("refusing to fetch into branch '{}' checked out at '{}'", *destination,
                                   folder->string());
        }
    }
    return std::nullopt;
}

}  // namespace git_logic::remotes
