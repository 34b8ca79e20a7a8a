// A stream read ahead on threads of its own gives the caller every byte in order, whatever the
// size of the caller's reads; the observer sees the same bytes in the same order; a failure comes
// after every byte made before it; and a stream dropped half read stops its threads (a stopped
// producer waiting for a free slot is woken).
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "../../src/objects/read_ahead.hpp"

namespace objects = git_logic::objects;

namespace {

// Bytes made `piece` at a time (the last piece shorter), then the end or `failure`.
struct Maker {
    std::string bytes;
    std::size_t piece;
    std::optional<std::string> failure;
    std::size_t at = 0;
    std::atomic<int> calls{0};

    std::expected<std::size_t, std::string> operator()(std::span<char> into) {
        ++calls;
        if (at == bytes.size()) {
            if (failure) return std::unexpected(*failure);
            return 0;
        }
        const std::size_t n = std::min({piece, into.size(), bytes.size() - at});
        bytes.copy(into.data(), n, at);
        at += n;
        return n;
    }
};

std::string sample(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 131 + i / 977);
    return out;
}

}  // namespace

TEST(ReadAhead, TheCallerAndTheObserverGetEveryByteInOrderThenTheEndOrTheFailure) {
    struct Case {
        std::size_t size;
        std::size_t piece;   // made at a time
        std::size_t taken;   // the caller's read size
        const char* failure;
    };
    const std::size_t slot = objects::ReadAhead::kSlotBytes;
    const Case cases[] = {
        {0, slot, 1000, nullptr},
        {10, slot, 3, nullptr},
        {slot * 9 + 17, slot, 100000, nullptr},  // more pieces than slots, ring goes round twice
        {slot * 3, 4096, slot * 2, nullptr},     // short pieces, a read larger than a piece
        {slot * 6 + 5, slot, 77777, "the source broke"},
        {0, slot, 10, "the source broke at once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, pieces of " << c.piece << ", read " << c.taken);
        Maker maker{sample(c.size), c.piece, c.failure ? std::optional<std::string>(c.failure) : std::nullopt};
        std::string observed;
        objects::ReadAhead ahead([&](std::span<char> into) { return maker(into); },
                                 [&](std::string_view piece) { observed.append(piece); });
        std::string taken;
        std::string chunk(c.taken, '\0');
        std::expected<std::size_t, std::string> got;
        while ((got = ahead.read(chunk)) && *got > 0) taken.append(chunk.data(), *got);
        EXPECT_TRUE(taken == maker.bytes) << taken.size();
        if (c.failure) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.failure);
            EXPECT_FALSE(ahead.read(chunk).has_value()) << "the failure stays";
        } else {
            ASSERT_TRUE(got.has_value());
            ahead.wait_observed();
            EXPECT_TRUE(observed == maker.bytes) << observed.size();
            EXPECT_EQ(ahead.read(chunk).value_or(1), 0u) << "the end stays";
        }
    }
}

// The producer is held once the slots are full, then woken by the drop; the observer too.
TEST(ReadAhead, AStreamDroppedHalfReadStopsItsThreadsWithoutReadingOn) {
    const std::size_t slot = objects::ReadAhead::kSlotBytes;
    Maker maker{sample(slot * 40), slot, std::nullopt};
    {
        objects::ReadAhead ahead([&](std::span<char> into) { return maker(into); }, [](std::string_view) {});
        std::string chunk(1000, '\0');
        ASSERT_EQ(ahead.read(chunk).value_or(0), 1000u);
    }
    EXPECT_LE(maker.calls.load(), static_cast<int>(objects::ReadAhead::kSlots) + 1);
}
