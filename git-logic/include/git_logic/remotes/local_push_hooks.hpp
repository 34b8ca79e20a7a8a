#pragma once
// A push to a repository on this computer (a file:// URL or a folder path) goes through
// libgit2's local transport, which writes the objects and references straight into the
// receiving repository: none of the hooks git's receive-pack runs there (pre-receive,
// update, post-receive, ...) would run. Such a push is refused while the receiving
// repository has any of those hooks active (an executable file in its hooks folder, or in
// core.hooksPath), so that no policy of that repository is bypassed; a repository without
// them takes the push as git would.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace git_logic::remotes {

// The receiving repository's folder when libgit2 would push to `url` with its local
// transport, else nothing.
std::optional<std::string> local_push_target(std::string_view url);

// The names of the receive hooks active in the repository at `path` (empty when there is
// no repository there).
std::vector<std::string> active_receive_hooks(const std::string& path);

// The refusal of a push to `url`, or nothing when the push may go ahead.
std::optional<std::string> local_push_hooks_refusal(std::string_view url);

}  // namespace git_logic::remotes
