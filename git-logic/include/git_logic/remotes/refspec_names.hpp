#pragma once
// The names in refspecs read as git reads them: a fetch refspec's short destination (git's
// get_local_ref), a short name matched against a full one (git's refname_match), and negative
// refspecs ("^refs/heads/wip/*"), which take names out of what the others take. libgit2 1.5
// parses no negative refspec and puts every short destination under refs/heads/, so nothing
// of ours hands it either as written.
#include <git2.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace git_logic::remotes {

// The rules git resolves a short reference name by (its ref_rev_parse_rules), "{}" standing
// for the name.
inline constexpr std::array<std::string_view, 6> kRefnameRules = {
    "{}", "refs/{}", "refs/tags/{}", "refs/heads/{}", "refs/remotes/{}", "refs/remotes/{}/HEAD"};

// git's refname_match: `abbreviated` names `full` under one of those rules ("main" names
// refs/heads/main; branch.<name>.merge and refspec sources may be written short).
bool refname_match(std::string_view abbreviated, std::string_view full);

// git's get_local_ref: the local reference a single-reference fetch refspec's destination
// names: "refs/..." as written; "heads/...", "tags/..." and "remotes/..." under "refs/"; any
// other name under "refs/heads/" ("main" is refs/heads/main). "" stays "" (nothing is stored).
std::string local_ref_name(std::string_view destination);

// Whether any refspec of `refspecs` is negative.
bool has_negative_refspec(const std::vector<std::string>& refspecs);

// Whether a negative refspec among `refspecs` ("^refs/heads/topic", "^refs/heads/wip/*") takes
// the reference `name` out.
bool excluded_by_negative_refspec(const std::vector<std::string>& refspecs, std::string_view name);

// Where the fetch refspec `spec` stores the remote's reference `name`: a pattern's destination
// with the match put in (as git writes it), a single reference's destination expanded as
// git's get_local_ref; nothing when `spec` does not take `name` or stores nothing.
std::optional<std::string> fetch_destination(const git_refspec& spec, std::string_view name);

// Whether `spec`'s source is a pattern ("refs/heads/*").
bool is_pattern_refspec(const git_refspec& spec);

}  // namespace git_logic::remotes
