/*
 * Collects printed diff lines into one text buffer with a LineMeta record per kept line, and
 * groups neighbouring additions and deletions into change blocks. Lines come in through on_line in
 * print order; a context line or hunk header closes the open block, and finish closes the last
 * one. Only then are blocks with as many deletions as additions paired line by line for
 * highlighting, which needs the complete records and text.
 */
#include "git_logic/diff/diff_text_builder.hpp"

#include "git_logic/diff/diff_highlight.hpp"
#include "git_logic/repository/text_encoding.hpp"

namespace git_logic::diff {

using shared_contracts::is_valid_utf8;

using repository::to_utf8_lossy;
namespace {

using shared_contracts::LineMeta;
using shared_contracts::LineType;

// The order matters: "abc\r\n" loses its newline first, which brings the carriage return to the
// end where the second loop can remove it.
std::string_view strip_line_end(std::string_view content) {
    while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    while (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    return content;
}

// libgit2 gives -1 for the side a line does not exist on; the records use 0 for that, as real line
// numbers start at 1.
std::uint32_t line_number(int lineno) { return lineno > 0 ? static_cast<std::uint32_t>(lineno) : 0; }

}  // namespace

// Lines are stored back to back with no separator, so the returned offset and the length worked
// out by the caller are what it takes to find a line again.
std::uint32_t TextDiffBuilder::append_text(std::string_view content) {
    const auto before = diff_.text.size();
    if (is_valid_utf8(content)) {
        diff_.text.append(strip_line_end(content));
    } else {
        diff_.text.append(strip_line_end(to_utf8_lossy(content)));
    }
    return static_cast<std::uint32_t>(before);
}

bool TextDiffBuilder::on_line(char origin, std::string_view content, int old_lineno, int new_lineno) {
    switch (origin) {
        // These markers and headers are dropped before append_text, so they leave neither text nor
        // a record.
        case GIT_DIFF_LINE_CONTEXT_EOFNL:
        case GIT_DIFF_LINE_ADD_EOFNL:
        case GIT_DIFF_LINE_DEL_EOFNL:
        case GIT_DIFF_LINE_FILE_HDR:
        case GIT_DIFF_LINE_BINARY:
            return true;
        case GIT_DIFF_LINE_ADDITION:
        case GIT_DIFF_LINE_DELETION:
        case GIT_DIFF_LINE_CONTEXT:
        case GIT_DIFF_LINE_HUNK_HDR:
            break;
        default:
            return false;
    }

    LineMeta meta{};
    meta.t_off = append_text(content);
    meta.t_len = static_cast<std::uint32_t>(diff_.text.size()) - meta.t_off;

    switch (origin) {
        case GIT_DIFF_LINE_ADDITION:
            meta.new_ln = line_number(new_lineno);
            meta.c_idx = counter_.addition(new_lineno);
            meta.l_type = LineType::Addition;
            // extend_block comes before the count, as it may have to create open_, and before the
            // push_back below, as it takes line_metas.size() as the index of this line's record.
            extend_block(meta.c_idx);
            ++open_->additions;
            break;
        case GIT_DIFF_LINE_DELETION:
            meta.old_ln = line_number(old_lineno);
            meta.c_idx = counter_.deletion(old_lineno);
            meta.l_type = LineType::Deletion;
            extend_block(meta.c_idx);
            ++open_->deletions;
            break;
        case GIT_DIFF_LINE_CONTEXT:
            close_block();
            meta.old_ln = line_number(old_lineno);
            meta.new_ln = line_number(new_lineno);
            meta.c_idx = counter_.context(old_lineno);
            meta.l_type = LineType::Context;
            break;
        default:  // hunk header
            close_block();
            meta.l_type = LineType::HunkHeader;
            break;
    }
    diff_.line_metas.push_back(meta);
    return true;
}

void TextDiffBuilder::extend_block(std::uint32_t canonical_index) {
    if (open_) {
        ++open_->length;
        return;
    }
    open_ = OpenBlock{canonical_index, 1, static_cast<std::uint32_t>(diff_.line_metas.size()), 0, 0};
}

void TextDiffBuilder::close_block() {
    if (open_ && open_->length != 0) {
        diff_.change_blocks.push_back({open_->start, open_->length});
        summaries_.push_back({open_->first_record, open_->additions, open_->deletions});
    }
    open_.reset();
}

void TextDiffBuilder::apply_highlights() {
    const std::size_t records = diff_.line_metas.size();
    const std::size_t text_size = diff_.text.size();
    // Widened to size_t before adding, so the sum of two 32-bit values cannot wrap.
    const auto ends_inside = [&](const LineMeta& m) {
        return static_cast<std::size_t>(m.t_off) + m.t_len <= text_size;
    };
    for (const BlockSummary& block : summaries_) {
        if (block.additions == 0 || block.additions != block.deletions) continue;
        for (std::uint32_t i = 0; i < block.additions; ++i) {
            const std::size_t first = static_cast<std::size_t>(block.first_record) + i;
            // Within a block the deletions come first, then the additions, so with n of each the
            // partner of a deletion is n records further on: a block of 2 and 2 from record 5
            // pairs 5 with 7 and 6 with 8. Uneven counts give no such pairing and were skipped
            // above.
            const std::size_t second = first + block.additions;
            if (second >= records) continue;
            LineMeta& deleted = diff_.line_metas[first];
            LineMeta& added = diff_.line_metas[second];
            if (!ends_inside(deleted) || !ends_inside(added)) continue;
            const std::string_view a = std::string_view(diff_.text).substr(deleted.t_off, deleted.t_len);
            const std::string_view b = std::string_view(diff_.text).substr(added.t_off, added.t_len);
            std::tie(deleted.hl_start, deleted.hl_end) = stored_highlight(highlight_range(a, b));
            std::tie(added.hl_start, added.hl_end) = stored_highlight(highlight_range(b, a));
        }
    }
}

TextDiff TextDiffBuilder::finish() && {
    close_block();
    apply_highlights();
    diff_.total_text_bytes = static_cast<std::uint32_t>(diff_.text.size());
    diff_.total_lines = static_cast<std::uint32_t>(diff_.line_metas.size());
    diff_.total_additions = counter_.additions();
    diff_.total_deletions = counter_.deletions();
    return std::move(diff_);
}

}  // namespace git_logic::diff
