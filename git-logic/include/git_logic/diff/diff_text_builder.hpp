#pragma once
// Collects the lines of a unified diff, as libgit2 prints them, into a TextDiff.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "git_logic/diff/diff_canonical_index.hpp"
#include "git_logic/diff/diff_text.hpp"

namespace git_logic::diff {

class TextDiffBuilder {
public:
    // One printed line: its origin character, its raw content (line end included) and its
    // libgit2 line numbers. Returns false for an origin libgit2 never prints; the diff is
    // then broken and must not be used.
    bool on_line(char origin, std::string_view content, int old_lineno, int new_lineno);

    // Closes the last change block, pairs deleted and added lines for highlighting, fills the
    // totals and hands the diff over.
    TextDiff finish() &&;

private:
    struct OpenBlock {
        std::uint32_t start = 0;
        std::uint32_t length = 0;
        std::uint32_t first_record = 0;
        std::uint32_t additions = 0;
        std::uint32_t deletions = 0;
    };
    struct BlockSummary {
        std::uint32_t first_record = 0;
        std::uint32_t additions = 0;
        std::uint32_t deletions = 0;
    };

    std::uint32_t append_text(std::string_view content);
    void extend_block(std::uint32_t canonical_index);
    void close_block();
    void apply_highlights();

    TextDiff diff_;
    CanonicalLineCounter counter_;
    std::optional<OpenBlock> open_;
    std::vector<BlockSummary> summaries_;
};

}  // namespace git_logic::diff
