#pragma once
// Pack entries stored whole (not as deltas), read by the store itself from the mapped pack: the
// header's type and size answer a header read, and the data inflate straight into the buffer
// handed to libgit2. libgit2's reader of the pack would find the entry in its own index again
// and take its window lock for each read; a checkout reads every blob of a tree this way.
#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <cstdint>

#include "packs.hpp"

namespace git_logic::objects {

// The type and size of the entry at `offset` of `file` (the size it declares), when it is stored
// whole; GIT_PASSTHROUGH for a delta or an entry whose header cannot be read (libgit2's reader
// of the pack answers, with its own words for what is wrong).
int read_whole_entry_header(const PackFile& file, std::uint64_t offset, std::size_t* size, git_object_t* type);

// The content of the entry at `offset` of `file`, allocated through `backend`, when it is stored
// whole in a mapped pack and inflates to exactly the size it declares, its checksum sound.
// GIT_PASSTHROUGH for anything else: a delta, a pack not mapped, data that do not inflate as
// declared (libgit2's reader then tells what is wrong, as it always has).
int read_whole_entry(git_odb_backend* backend, const PackFile& file, std::uint64_t offset, void** data,
                     std::size_t* size, git_object_t* type);

}  // namespace git_logic::objects
