#pragma once
// The one opener of repositories. Every repository the product opens, whatever for, is opened
// here, so that its objects are read through our readers ahead of libgit2's: loose objects by a
// reader that fails on a corrupt one (libgit2 1.5 loops on a truncated loose object and writes
// past its buffer on a lying header), and objects of packs only once their index and pack were
// found sound and their chain of delta bases was followed to its end (a delta cycle loops inside
// libgit2). The alternates get the same readers.
#include <git2.h>

namespace git_logic::objects {

// Opens the repository at `path` as git_repository_open_ext(out, path, flags, ceiling_dirs) does,
// with an object database of our readers alone (libgit2's loose backend and our pack writer only
// write);
// the same return value. A repository they cannot be set up in (no memory) is not opened.
int open_repository_with_readers(git_repository** out, const char* path,
                                 unsigned int flags = GIT_REPOSITORY_OPEN_NO_SEARCH,
                                 const char* ceiling_dirs = nullptr);

// Makes the repository a clone fetches into, as libgit2's clone would (git_repository_init), with
// the same object database: a git_repository_create_cb for git_clone_options.repository_cb. The
// fetch's pack is then written by our pack writer, not libgit2's indexer.
int init_repository_with_readers(git_repository** out, const char* path, int bare, void* payload);

}  // namespace git_logic::objects
