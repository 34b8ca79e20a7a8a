// A server whose pack never ends: the transfer stops at the pack bound with a clear error and
// nothing changed (a claim of more objects than the bound at once, an endless stream at the bytes),
// and a cancellation ends it while the pack is still arriving.
#include <gtest/gtest.h>

#include "git_logic/remotes/pack_bound.hpp"
#include "remote_test_support.hpp"
#include "test_support/pack_server.hpp"

using namespace remote_test;
using git_logic::remotes::PackBound;
using git_logic::remotes::oversized_pack_text;
using git_logic::remotes::pack_bound;
using git_logic::remotes::set_pack_bound;

namespace {

using ScopedBound = remote_test::ScopedTransferBound<PackBound, pack_bound, set_pack_bound>;

std::vector<std::string> packs_of(const ts::TempRepo& repo) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(repo.git_dir() / "objects" / "pack"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(PackBound, AnEndlessPackEndsTheTransferWithNothingChanged) {
    struct Case {
        const char* name;
        std::uint64_t claimed;
        PackBound bound;
    };
    const std::vector<Case> cases = {
        {"the shipped bound: a claim of 50 million objects", 50'000'000, pack_bound()},
        {"a claim within the bound: the bytes", 1'000'000'000, PackBound{8u << 20, 2'000'000'000}},
        {"a claim of one object more than the bound", 100'001, PackBound{1ull << 40, 100'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("served");
        Upstream upstream(root.path());
        auto server = ts::PackServer::endless(c.claimed);
        Clone clone(upstream, server.url_for("r.git"));
        const std::string before = all_refs(clone.repo);
        const auto packs_before = packs_of(clone.repo);
        ScopedBound bound(c.bound);
        const auto result = run_command(clone.path(), fetch());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), sc::BackendError(sc::BackendError::NetworkError{oversized_pack_text("127.0.0.1", c.bound)}))
            << result.error();
        EXPECT_EQ(all_refs(clone.repo), before);
        EXPECT_FALSE(std::filesystem::exists(clone.repo.git_dir() / "FETCH_HEAD"));
        EXPECT_EQ(packs_of(clone.repo), packs_before);  // the partial pack is removed
    }
    EXPECT_EQ(pack_bound().objects, 25'000'000u);
    EXPECT_EQ(pack_bound().bytes, 32ull << 30);
}

// A pack that goes on past its last claimed object: libgit2 would read on until the bytes bound.
TEST(PackBound, APackThatGoesOnPastItsLastObjectEndsTheTransfer) {
    ts::TempDir root("served");
    Upstream upstream(root.path());
    auto server = ts::PackServer::endless(20'000);
    Clone clone(upstream, server.url_for("r.git"));
    const std::string before = all_refs(clone.repo);
    const auto result = run_command(clone.path(), fetch());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), sc::BackendError(sc::BackendError::NetworkError{
                                  git_logic::remotes::past_the_pack_text("127.0.0.1")}))
        << result.error();
    EXPECT_EQ(all_refs(clone.repo), before);
}

TEST(PackBound, ACancellationEndsAFetchWhileThePackArrives) {
    ts::TempDir root("served");
    Upstream upstream(root.path());
    auto server = ts::PackServer::endless(1'000'000'000);
    Clone clone(upstream, server.url_for("r.git"));
    const std::string before = all_refs(clone.repo);
    ScopedBound bound(PackBound{1ull << 40, 4'000'000'000});
    auto handle = start_command(clone.path(), fetch(), {});
    ASSERT_TRUE(server.wait_for_streaming());
    ASSERT_TRUE(std::move(handle.cancel_tx).send());
    auto joined = handle.task.join();
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, Result<RunOutcome>(RunOutcome::Cancelled));
    EXPECT_EQ(all_refs(clone.repo), before);
}

// A pack that claims fewer objects than the bound still ends the transfer once indexing what has
// arrived has taken more memory than the bound, whatever the count; nothing changes.
TEST(PackBound, AnEndlessPackWithinTheCountEndsAtTheMemoryBound) {
    ts::TempDir root("served");
    Upstream upstream(root.path());
    auto server = ts::PackServer::endless(1'000'000'000);
    Clone clone(upstream, server.url_for("r.git"));
    const std::string before = all_refs(clone.repo);
    const auto packs_before = packs_of(clone.repo);
    ScopedBound bound(PackBound{1ull << 40, 2'000'000'000, 24u << 20});
    const auto result = run_command(clone.path(), fetch());
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<sc::BackendError::NetworkError>()) << result.error();
    const std::string text = result.error().get_if<sc::BackendError::NetworkError>()->message;
    EXPECT_TRUE(text.starts_with("The server 127.0.0.1 sent a pack whose indexing took more than 24 MiB of memory ("))
        << text;
    EXPECT_NE(text.find(" of the 1000000000 objects it claims had arrived)"), std::string::npos) << text;
    EXPECT_EQ(all_refs(clone.repo), before);
    EXPECT_EQ(packs_of(clone.repo), packs_before);
}

// The default memory bound: half of what the computer has available, at most 4 GiB.
TEST(PackBound, TheDefaultMemoryBoundIsHalfOfWhatIsAvailable) {
    EXPECT_EQ(pack_bound().memory, 0u);
    const std::uint64_t bound = git_logic::remotes::default_pack_memory_bound();
    EXPECT_GT(bound, 0u);
    EXPECT_LE(bound, 4ull << 30);
}
