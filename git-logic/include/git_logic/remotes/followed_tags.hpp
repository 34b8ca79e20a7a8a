#pragma once
// The tags `git fetch` follows that libgit2's fetch leaves out. git follows every tag of the
// remote that names (through any tags) an object the repository has or fetches. libgit2 only
// creates a followed tag whose own object it holds: a fetch that needs no pack brings no tag
// object, and a server builds its pack with the tags of the commits in it (include-tag), not
// with those of commits the repository had. Those tags are fetched by name in the same fetch.
#include <git2.h>

#include <string>
#include <vector>

namespace git_logic::remotes {

// For a connected `remote`: refspecs ("refs/tags/T:refs/tags/T") for the remote's annotated
// tags that none of the fetch's own `refspecs` takes, that the repository has no reference
// of, whose tag object it lacks, and whose peeled object it has.
std::vector<std::string> followed_tag_refspecs(git_remote* remote, git_repository* repository,
                                               const std::vector<std::string>& refspecs);

// For a connected `remote`: the tags it lists that the repository has no reference of, in the
// order listed. Those the fetch then creates are the ones it followed (FETCH_HEAD lists them).
std::vector<std::string> absent_tags(git_remote* remote, git_repository* repository);

// Of `tags`, those the repository now has a reference of.
std::vector<std::string> present_tags(git_repository* repository, const std::vector<std::string>& tags);

}  // namespace git_logic::remotes
