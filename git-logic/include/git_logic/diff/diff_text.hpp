#pragma once
// Text diffs in the form the page draws them: one flat text buffer holding every diff line,
// one fixed-size line record per line, the change blocks in canonical numbering and the totals.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>

#include "shared_contracts/diff_results.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::diff {

struct TextDiff {
    // The texts of all diff lines, hunk headers included, in diff order without separators.
    std::string text;
    std::vector<shared_contracts::LineMeta> line_metas;
    // In diff order, which is also ascending order of their start.
    std::vector<shared_contracts::ChangeBlock> change_blocks;
    std::uint32_t total_text_bytes = 0;
    std::uint32_t total_lines = 0;
    std::uint32_t total_additions = 0;
    std::uint32_t total_deletions = 0;
};

// A text diff, or nothing where libgit2 takes the two versions for binary: a version above
// `max_size` bytes (the caller's core.bigFileThreshold, which git applies the same way), above
// what libgit2's text diff can take at all (just under 1 GiB), or with a NUL among its first
// bytes. Such a pair has no lines to show and is answered as a binary file, never as an empty text.
using TextDiffOrBinary = std::optional<TextDiff>;

// libgit2's size limit (git_diff_options::max_size) for versions of up to `max_size` bytes: its
// own default (512 MiB) would make a version that core.bigFileThreshold lets through a binary one.
git_off_t diff_max_size(std::uint64_t max_size);

// Whether libgit2 made the patch a binary one: "Binary files differ" and no lines.
bool is_binary_patch(git_patch* patch);

// The diff of two versions of the file at `path`; empty content stands for an absent side, so an
// added file shows only additions and a deleted one only deletions. Writes nothing.
shared_contracts::Result<TextDiffOrBinary> compute_text_diff_of(std::string_view old_content,
                                                                std::string_view new_content, std::string_view path,
                                                                std::uint64_t max_size);

// The same for two blobs, with the repository's core.bigFileThreshold as the limit; an absent
// blob stands for empty content.
shared_contracts::Result<TextDiffOrBinary> compute_text_diff(git_repository* repository, const git_blob* old_blob,
                                                             const git_blob* new_blob, std::string_view path);

// The lines of a patch object as they are printed, each taken with its length; nothing when
// libgit2 made the patch a binary one.
shared_contracts::Result<TextDiffOrBinary> text_diff_from_patch(git_patch* patch);

}  // namespace git_logic::diff
