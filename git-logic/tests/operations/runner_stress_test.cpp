#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "runner_test_support.hpp"

using namespace runner_test;

namespace {
using Outcome = ExecutionOutcome<ActionState>;

enum class PassEnd { Paused, PausedInMem, PausedDisk, Completed, Cancelled, Error };

void jitter(std::mt19937& rng) {
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) std::this_thread::yield();
}
}  // namespace

// Random scripts against a random user, seeded: whatever the interleaving,
// - a cancellation sent before a pass that then pauses has ended is never lost: no further
//   pass runs and the run ends cancelled;
// - the flag is never seen set inside a job;
// - one Paused status per pause, and no status sender outlives the run.
TEST(RunnerStress, SeededRandomInterleavings) {
    for (std::uint32_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        Harness h;
        h.seed = seed;

        const int pauses = static_cast<int>(rng() % 4);
        std::vector<PassEnd> plan;
        for (int i = 0; i < pauses; ++i) plan.push_back(static_cast<PassEnd>(rng() % 3));
        plan.push_back(static_cast<PassEnd>(3 + rng() % 3));

        std::atomic<bool> fired{false};
        std::vector<char> fired_at_end(plan.size(), 0);
        auto s = std::make_shared<Script<ActionState>>();
        for (std::size_t i = 0; i < plan.size(); ++i) {
            s->passes.push_back([&, i, end = plan[i], pass_seed = rng()](const ExecutionContext&,
                                                                         ActionState st) -> Result<Outcome> {
                std::mt19937 local(pass_seed);
                jitter(local);
                fired_at_end[i] = fired.load();
                switch (end) {
                    case PassEnd::Paused: return paused(std::move(st));
                    case PassEnd::PausedInMem: return paused_with_data(std::move(st), {record("f")});
                    case PassEnd::PausedDisk: return paused_with_data(std::move(st), {record("f")}, disk_reason(), true);
                    case PassEnd::Completed: return execution_outcome::Completed{};
                    case PassEnd::Cancelled: return execution_outcome::Cancelled{};
                    case PassEnd::Error: return std::unexpected(sc::BackendError::generic("boom"));
                }
                return execution_outcome::Completed{};
            });
        }

        // The user: some actions, maybe a closed action channel, then maybe a cancellation
        // (always one of the two ends when the actions do not cover every pause).
        const int actions = static_cast<int>(rng() % (pauses + 2));
        const bool close_actions = rng() % 4 == 0;
        const int cancel_kind = actions >= pauses ? static_cast<int>(rng() % 3) : 1 + static_cast<int>(rng() % 2);
        std::jthread user([&, user_seed = rng(), atx = std::move(h.action_tx), ctx = std::move(h.cancel_tx)]() mutable {
            std::mt19937 local(user_seed);
            for (int i = 0; i < actions; ++i) {
                jitter(local);
                (void)atx.send(sc::user_action::Abort{});
            }
            if (close_actions) atx.reset();
            jitter(local);
            if (cancel_kind == 1) {
                if (std::move(ctx).send()) fired = true;
            } else if (cancel_kind == 2) {
                ctx.reset();
            }
        });

        auto setup = h.setup();
        auto task = spawn_runner_task(std::move(setup), ScriptedOperation<ActionState>{s});
        auto joined = task.join();
        ASSERT_TRUE(joined.has_value());
        const Result<RunOutcome> result = std::move(*joined);
        user.join();

        const int ran = s->execute_calls.load();
        ASSERT_GE(ran, 0);
        ASSERT_LE(ran, static_cast<int>(plan.size()));
        for (const auto& seen : s->seen_passes()) EXPECT_FALSE(seen.flag_set);
        for (int i = 0; i < ran; ++i) {
            const bool pause = plan[i] == PassEnd::Paused || plan[i] == PassEnd::PausedInMem ||
                               plan[i] == PassEnd::PausedDisk;
            if (pause && fired_at_end[i]) {
                EXPECT_EQ(ran, i + 1) << "a pass ran after a cancellation that was already sent";
                EXPECT_EQ(result, RunOutcome::Cancelled);
            }
        }
        if (ran < static_cast<int>(plan.size())) EXPECT_EQ(result, RunOutcome::Cancelled);
        if (ran == static_cast<int>(plan.size())) {
            switch (plan.back()) {
                case PassEnd::Completed: EXPECT_EQ(result, RunOutcome::Completed); break;
                case PassEnd::Cancelled: EXPECT_EQ(result, RunOutcome::Cancelled); break;
                default: EXPECT_FALSE(result.has_value()); break;
            }
        }
        // One Paused status per pause that ran; the channel is closed once the result is in.
        int paused_passes = 0;
        for (int i = 0; i < ran; ++i) paused_passes += plan[i] <= PassEnd::PausedDisk ? 1 : 0;
        EXPECT_EQ(h.drain_statuses().size(), static_cast<std::size_t>(paused_passes));
    }
}
