#pragma once
// What a filter gives back for one file (a clean or a smudge, a command or a process), held
// where it fits: in memory up to a small bound, beyond it in a temporary file of the Git
// directory. That file has no name from the start where the file system allows (O_TMPFILE),
// else it is unlinked as it is made, so nothing of it stays after any ending (a failure, a
// cancel, a kill); its descriptor is close-on-exec. The output may come to what the file
// system holding it has free when it moves there (statvfs) and never more than its limit:
// beyond that, appending fails and says why, and the file it was for fails.
//
// An output without a folder is held in memory only (up to its limit, and what memory allows).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared_contracts/unique_fd.hpp"

namespace git_logic::filters {

// Where a filter's output beyond the memory bound goes, and what it may come to.
struct FilterOutputPlace {
    std::string folder;                   // the Git directory; empty: memory only
    std::uint64_t limit = UINT64_MAX;     // no more than this many bytes, wherever they are held
};

class FilterOutput {
public:
    // What is held in memory before the output moves to its temporary file.
    static constexpr std::uint64_t kMemoryBound = std::uint64_t{8} << 20;

    // Why an append was refused.
    enum class Refusal { None, Limit, NoRoom, NoMemory, Failed };

    FilterOutput() = default;
    explicit FilterOutput(FilterOutputPlace place) : place_(std::move(place)) {}
    // Bytes held in memory, whatever their size.
    static FilterOutput of(std::string bytes);
    FilterOutput(FilterOutput&&) noexcept = default;
    FilterOutput& operator=(FilterOutput&&) noexcept = default;

    // Adds `bytes` at the end; false when they cannot be held (refusal() says why; what was held
    // stays, but the output is not to be used).
    bool append(std::string_view bytes);
    Refusal refusal() const { return refusal_; }
    // The refusal in words, for `what` ("external filter 'x'") and the file `path`.
    std::string refusal_text(std::string_view what, std::string_view path) const;

    std::uint64_t size() const { return spilled() ? file_size_ : memory_.size(); }
    bool empty() const { return size() == 0; }
    // Whether the bytes are in the temporary file (else `held()` has them all).
    bool spilled() const { return static_cast<bool>(file_); }
    std::string_view held() const { return memory_; }

    // Up to `into.size()` bytes from `offset`; 0 at the end; why reading failed.
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<char> into) const;
    // Every byte, a piece at a time, to `sink` (which returns false to stop); false when reading
    // failed or the sink stopped.
    bool each_piece(const std::function<bool(std::string_view)>& sink) const;
    // All of it as one string: for output known to be small (or a caller that needs it whole).
    std::optional<std::string> whole() const;

private:
    bool spill();
    FilterOutputPlace place_;
    std::string memory_;
    shared_contracts::UniqueFd file_;
    std::uint64_t file_size_ = 0;
    std::uint64_t room_ = 0;  // what the file may grow to (the free room when it was made, the limit)
    Refusal refusal_ = Refusal::None;
    int error_ = 0;  // what failed, for Refusal::Failed
};

// The free room of the file system holding `folder` (no bound where it cannot be told), or the
// room a test set.
std::uint64_t free_room(const std::string& folder);
// For tests only: the free room every spilled output is given instead of what statvfs tells,
// while set.
void set_free_room_for_tests(std::optional<std::uint64_t> room);

}  // namespace git_logic::filters
