#pragma once
// What a fetch from a repository on this computer sends: the objects of the wanted references
// that the fetching repository does not have, chosen as git's upload-pack chooses them. The
// commits are those reachable from the wanted ones and from none of the fetching repository's
// references; their trees and blobs leave out what the trees of the commits just below them
// (which the fetching repository has) already hold. An annotated tag goes alone, with what its
// target adds. With tags followed, an annotated tag of the source that names something the
// fetching repository will have after the fetch goes too (git's include-tag), so that the
// tag can be created as `git fetch` creates it.
#include <git2.h>

#include <vector>


namespace git_logic::remotes {

struct LocalFetchRequest {
    // The objects the wanted references name.
    std::vector<git_oid> wants;
    // The objects the source's tag references (refs/tags/...) name, when tags are followed;
    // empty otherwise.
    std::vector<git_oid> followed_tags;
};

// What the fetch sends: the objects of the pack of stored entries (reused_pack.hpp), each once,
// commits before their trees and blobs.
struct FetchedObjects {
    std::vector<git_oid> objects;
};

// Adds to `out` what `receiver` lacks of the request, from `source`. Returns 0 or a libgit2
// error code.
int add_fetched_objects(FetchedObjects& out, git_repository* source, git_repository* receiver,
                        const LocalFetchRequest& request);

}  // namespace git_logic::remotes
