#pragma once
// libgit2 must be initialised once per process before any call; this guard does it
// on first use and shuts the library down at exit.
namespace git_logic {

void ensure_libgit2();

}  // namespace git_logic
