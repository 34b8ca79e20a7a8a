/*
 * Finds listed remote references that a pattern refspec would store into a local symbolic
 * reference, and returns a negative refspec for each.
 */
#include "git_logic/remotes/symbolic_destinations.hpp"

#include "git_logic/remotes/refspec_names.hpp"
#include "git_logic/remotes/route.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::remotes {

namespace {

bool is_symbolic(git_repository& repo, const std::string& name) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, &repo, name.c_str()) < 0) {
        // A destination that does not exist yet is not symbolic, and its lookup error must not
        // linger.
        git_error_clear();
        return false;
    }
    const repository::ReferenceHandle ref(raw);
    return git_reference_type(raw) == GIT_REFERENCE_SYMBOLIC;
}

}  // namespace

std::vector<std::string> symbolic_destination_exclusions(git_repository& repo, const std::vector<std::string>& refspecs,
                                                         const std::vector<ListedRef>& listed) {
    std::vector<std::string> out;
    for (const auto& ref : listed) {
        // A "^{}" entry gives the object a tag points to and is no reference of its own.
        if (ref.name.ends_with("^{}")) continue;
        for (const auto& text : refspecs) {
            const auto spec = parsed_refspec(text, true);
            if (!spec || !is_pattern_refspec(*spec)) continue;
            const auto destination = fetch_destination(*spec, ref.name);
            if (destination && is_symbolic(repo, *destination)) {
                out.push_back("^" + ref.name);
                // One exclusion covers the name for all refspecs.
                break;
            }
        }
    }
    return out;
}

}  // namespace git_logic::remotes
