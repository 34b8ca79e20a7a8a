#pragma once
// The "clean" side of Git filter drivers, which libgit2 does not run itself.
//
// For a path whose `filter` attribute names a driver that has a clean or process command
// configured (filter.<name>.clean / filter.<name>.process), git stores the command's output.
// The Git LFS driver ("lfs") is computed in-process: its output is the pointer text of the
// content (version line, "oid sha256:<digest>", "size <n>"); content that already is a pointer
// passes unchanged. Any other driver's long-running process (the registry of the handle it runs
// for, filter_processes.hpp: an operation's, a scan worker's, a diff's), or else its clean
// command, is run as git runs it (filter_command.hpp); when it fails, a
// driver marked filter.<name>.required fails the conversion with git's "<path>: clean filter
// '<name>' failed", any other leaves the content as it is. Drivers without a configured command
// are ignored, as git ignores them.
//
// The filter is registered with libgit2 when libgit2 starts (ensure_libgit2), so every
// conversion towards the object database has it: the status scan, staging and commits.
#include <cstdint>
#include <string>
#include <string_view>

namespace git_logic::filters {

// Registers the driver filter with libgit2; called once, by ensure_libgit2 as libgit2 starts.
// Only acts when converting towards the object database.
void register_clean_filters();

// The pointer file git-lfs would store for `content`.
std::string lfs_pointer_for(std::string_view content);
std::string lfs_pointer_text(const std::string& sha256_hex, std::uint64_t size);

}  // namespace git_logic::filters
