#pragma once
// The "clean" side of Git filter drivers, which libgit2 does not run itself.
//
// For a path whose `filter` attribute names a driver that has a clean or process command
// configured (filter.<name>.clean / filter.<name>.process), git stores the command's output.
// The Git LFS driver ("lfs") is computed in-process: its output is the pointer text of the
// content (version line, "oid sha256:<digest>", "size <n>"); content that already is a pointer
// passes unchanged. Any other configured driver makes the conversion fail, so callers treat
// such files as changed rather than compare them against the wrong form. Drivers without a
// configured command are ignored, as git ignores them.
#include <cstdint>
#include <string>
#include <string_view>

namespace git_logic::gix_status {

// Registers the driver filter with libgit2 once per process (after ensure_libgit2()).
// Idempotent and thread-safe. Only acts when converting towards the object database.
void ensure_clean_filters_registered();

// The pointer file git-lfs would store for `content`.
std::string lfs_pointer_for(std::string_view content);
std::string lfs_pointer_text(const std::string& sha256_hex, std::uint64_t size);

}  // namespace git_logic::gix_status
