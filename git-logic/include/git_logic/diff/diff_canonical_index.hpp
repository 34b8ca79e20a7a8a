#pragma once
// The canonical line index: the place of a diff line in a unified view of the whole file in
// which every line of either side has a slot of its own and deleted lines come before the
// added lines that replace them. Context and deleted lines sit at their old line number plus
// the additions before them, added lines at their new line number plus the deletions before
// them; the counters run across all hunks of the file.
//
// The text diff numbers its lines with this counter and line-level staging finds the lines a
// user selected with the very same counter, so the two can never disagree on the numbering.
#include <cstdint>

namespace git_logic::diff {

class CanonicalLineCounter {
public:
    // Each call numbers one line of the diff, in diff order. Negative libgit2 line numbers
    // (a side without that line) count as 0.
    std::uint32_t addition(int new_lineno) {
        const std::uint32_t index = clamp(new_lineno) + deletions_;
        ++additions_;
        return index;
    }
    std::uint32_t deletion(int old_lineno) {
        const std::uint32_t index = clamp(old_lineno) + additions_;
        ++deletions_;
        return index;
    }
    std::uint32_t context(int old_lineno) const { return clamp(old_lineno) + additions_; }

    std::uint32_t additions() const { return additions_; }
    std::uint32_t deletions() const { return deletions_; }

private:
    static std::uint32_t clamp(int lineno) { return lineno > 0 ? static_cast<std::uint32_t>(lineno) : 0; }

    std::uint32_t additions_ = 0;
    std::uint32_t deletions_ = 0;
};

}  // namespace git_logic::diff
