// The writer's record of what it did, held in blocks: an entry of 24 bytes and the path's text
// per step, never copied again as the record grows.
#include <algorithm>
#include <cstring>

#include "git_logic/worktree/writer/worktree_writer.hpp"

namespace git_logic::worktree {

// The returned pointer stays valid as the record grows, since adding a block moves only the owning
// pointers. The text has no terminating null, so its length must be kept beside it.
const char* WorktreeWriter::UndoLog::keep_text(std::string_view text) {
    if (text.size() > text_left_) {
        // A path longer than kTextBlock gets a block of exactly its own size; what was left of the
        // previous block stays unused.
        const std::size_t size = std::max(kTextBlock, text.size());
        text_.push_back(std::make_unique_for_overwrite<char[]>(size));
        text_next_ = text_.back().get();
        text_left_ = size;
    }
    char* kept = text_next_;
    if (!text.empty()) std::memcpy(kept, text.data(), text.size());
    text_next_ += text.size();
    text_left_ -= text.size();
    return kept;
}

WorktreeWriter::UndoLog::Entry& WorktreeWriter::UndoLog::next_entry() {
    // A multiple of kBlockEntries means no block yet or a full last one: with blocks of 4, counts
    // 0 and 4 each open one.
    if (count_ % kBlockEntries == 0) blocks_.push_back(std::make_unique<Entry[]>(kBlockEntries));
    return blocks_.back()[count_++ % kBlockEntries];
}

void WorktreeWriter::UndoLog::push(UndoStep step) {
    // The compact form keeps only kind and path, and at() fills in the rest as empty or zero, so a
    // step with any other field set must be stored whole.
    if (step.aside.empty() && step.target.empty() && step.dev == 0 && step.ino == 0 && !step.over_removed) return push(step.kind, step.path);
    Entry& entry = next_entry();
    entry.kind = step.kind;
    entry.whole = std::make_unique<UndoStep>(std::move(step));
}

void WorktreeWriter::UndoLog::push(UndoStep::Kind kind, std::string_view path) {
    // Copied before the entry is counted, so a failed allocation here leaves no entry without its
    // path.
    const char* text = keep_text(path);
    Entry& entry = next_entry();
    entry.kind = kind;
    entry.path = text;
    entry.length = static_cast<std::uint32_t>(path.size());
}

WorktreeWriter::UndoStep WorktreeWriter::UndoLog::at(std::size_t i) const {
    const Entry& kept = entry(i);
    if (kept.whole) return *kept.whole;
    return UndoStep{kept.kind, std::string(kept.path, kept.length), {}, {}, 0, 0};
}

}  // namespace git_logic::worktree
