// A server whose list of references never ends: the transfer stops at the advertisement bound
// with a clear error and nothing changed (short names hit the count of references, long ones the
// bytes), and a cancellation ends it while the list is still arriving.
#include <gtest/gtest.h>

#include "git_logic/remotes/transfer_socket.hpp"
#include "remote_test_support.hpp"
#include "test_support/advertising_server.hpp"

using namespace remote_test;
using git_logic::remotes::AdvertisementBound;
using git_logic::remotes::advertisement_bound;
using git_logic::remotes::oversized_advertisement_text;
using git_logic::remotes::set_advertisement_bound;

namespace {

using ScopedBound = remote_test::ScopedTransferBound<AdvertisementBound, advertisement_bound, set_advertisement_bound>;

}  // namespace

TEST(AdvertisementBound, AnEndlessListEndsTheTransferWithNothingChanged) {
    // The byte limit is 4,194,304 and the reference limit 20,000. With 65,000-byte names about 65
    // references fill the bytes, long before the count matters; with 24-byte names 20,000
    // references stay well under 4 MiB, so the count ends the transfer.
    const AdvertisementBound lowered{4u << 20, 20'000};
    struct Case {
        const char* name;
        std::size_t name_length;
        bool push;
    };
    const std::vector<Case> cases = {
        {"fetch, short names: the count of references", 24, false},
        {"fetch, 65 KB names: the bytes", 65'000, false},
        {"push", 24, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("served");
        Upstream upstream(root.path());
        auto server = ts::AdvertisingServer::endless(c.name_length);
        Clone clone(upstream, server.url_for("r.git"));
        const std::string before = all_refs(clone.repo);
        // Lowered only for this pass of the loop; the checks after the loop expect the defaults
        // back.
        ScopedBound bound(lowered);
        const auto result = run_command(clone.path(), c.push ? push() : fetch());
        ASSERT_FALSE(result);
        // The expected text is built from both lowered limits, so it is the same whichever one was
        // reached.
        EXPECT_EQ(result.error(),
                  sc::BackendError(sc::BackendError::NetworkError{oversized_advertisement_text("127.0.0.1", lowered)}))
            << result.error();
        EXPECT_EQ(all_refs(clone.repo), before);
    }
    EXPECT_EQ(advertisement_bound().refs, 1'000'000u);
    EXPECT_EQ(advertisement_bound().bytes, 256u << 20);
}

TEST(AdvertisementBound, ACancellationEndsAFetchWhileTheListArrives) {
    ts::TempDir root("served");
    Upstream upstream(root.path());
    auto server = ts::AdvertisingServer::endless(24);
    Clone clone(upstream, server.url_for("r.git"));
    const std::string before = all_refs(clone.repo);
    // No lowered bound here: reaching a limit before the cancellation would give a network error
    // instead of Cancelled.
    auto handle = start_command(clone.path(), fetch(), {});
    // Cancelling before the list is streaming would only test a fetch stopped early.
    ASSERT_TRUE(server.wait_for_streaming());
    ASSERT_TRUE(std::move(handle.cancel_tx).send());
    auto joined = handle.task.join();
    ASSERT_TRUE(joined);
    // The outer result tells that the task could be joined, the inner one how the command ended; a
    // cancellation is an outcome, not an error.
    EXPECT_EQ(*joined, Result<RunOutcome>(RunOutcome::Cancelled));
    EXPECT_EQ(all_refs(clone.repo), before);
}
