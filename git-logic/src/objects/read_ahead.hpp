#pragma once
// Pieces of a long stream made ahead of the one who takes them, on threads of their own: one
// thread fills a few fixed slots in turn (`produce`: inflating a stored blob), a second shows each
// filled piece, in order, to `observe` (hashing it), and the caller copies the pieces out (into
// the file it writes). The three overlap; a slot is filled again only once it was both observed
// and taken, so the stream never holds more than its slots. A failure of `produce` is told to the
// caller in its place, after every piece before it.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace git_logic::objects {

class ReadAhead {
public:
    // Fills the span (fewer bytes only where the stream ends), 0 at the end, or why it cannot.
    using Produce = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;
    using Observe = std::function<void(std::string_view)>;

    static constexpr std::size_t kSlots = 4;
    static constexpr std::size_t kSlotBytes = std::size_t{1} << 20;

    // Starts both threads (std::system_error where they cannot be started).
    ReadAhead(Produce produce, Observe observe);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Stops both threads where they are (a stream dropped half read) and waits for them.
    ~ReadAhead();

    // Up to `out.size()` bytes of the next piece; 0 once every piece was taken and the stream
    // ended; the failure of `produce`, once every piece before it was taken.
    std::expected<std::size_t, std::string> read(std::span<char> out);
    // Once `read` gave 0: waits until `observe` has seen every piece (it is not called again).
    void wait_observed();

private:
    void produce_pieces();
    void observe_pieces();
    bool slot_free() const { return produced_ - std::min(observed_, taken_) < kSlots; }
    char* slot(std::uint64_t piece) { return buffers_.get() + (piece % kSlots) * kSlotBytes; }

    Produce produce_;
    Observe observe_;
    std::unique_ptr<char[]> buffers_;
    std::size_t sizes_[kSlots] = {};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t produced_ = 0;  // pieces filled
    std::uint64_t observed_ = 0;  // pieces seen by `observe`
    std::uint64_t taken_ = 0;     // pieces copied out whole
    std::size_t taken_bytes_ = 0;  // of the next piece
    bool ended_ = false;
    std::optional<std::string> failure_;
    bool stopping_ = false;

    std::thread producer_;
    std::thread observer_;
};

}  // namespace git_logic::objects
