/*
 * Tests how state signals become front-end events at three levels: the coalescing window alone,
 * the payload built from an intent, and the whole broadcaster with its channel and thread. Window
 * tests feed signals at made-up times and compare the closed intents. Payload tests call the
 * builder directly on fake data sources and check which sections are filled. Broadcaster tests
 * queue signals, let the task run on a manual or real clock, and read the results back from a
 * recording sink shared between the threads under a mutex.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/logging.hpp"
#include "app/state_management/state_broadcaster.hpp"
#include "shared_contracts/json_writer.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/log_capture.hpp"

namespace sc = shared_contracts;
namespace sm = app::state_management;
using namespace std::chrono_literals;
using sm::BroadcastIntent;
using sm::StateSignal;

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
const TimePoint kT0 = TimePoint{} + std::chrono::seconds(1);  // always in the past of the real clock

// These four kinds are coalesced: each opens a window or joins the open one, and sets its own flag
// in the resulting intent.
StateSignal repo() { return sm::state_signal::RepoState{}; }
StateSignal process() { return sm::state_signal::ProcessorStatus{}; }
StateSignal settings() { return sm::state_signal::AppSettings{}; }
StateSignal entries() { return sm::state_signal::RepositoryListUpdated{}; }
// Backend events and repo status are the immediate kinds. They set no flag and add nothing to the
// additional count, yet one arriving inside an open window still pushes its deadline back.
StateSignal backend_event() {
    return sm::state_signal::BackendEvent{sc::backend_event::CommandRejected{sc::OperationType::CherryPick, "busy"}};
}
StateSignal repo_status() {
    return sm::state_signal::BroadcastAppRepoStatus{sc::app_repo_status::Switching{"/r"}};
}

// One closed window: its closing time in milliseconds after kT0 and the intent it produced.
// Equality lets whole sequences be compared at once, and the stream operator makes a mismatch
// readable in the test output.
struct Broadcast {
    int at_ms;
    BroadcastIntent intent;
    friend bool operator==(const Broadcast&, const Broadcast&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Broadcast& b) {
        return os << "{" << b.at_ms << "ms repo=" << b.intent.repo_state << " process=" << b.intent.process_state
                  << " settings=" << b.intent.app_settings << " entries=" << b.intent.repo_entries
                  << " +" << b.intent.additional_signals << "}";
    }
};

int ms_of(TimePoint t) { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - kT0).count()); }

// Drives the window with timed signals as the broadcaster's loop does: a due window is closed
// before the next signal is taken.
std::vector<Broadcast> drive(const std::vector<std::pair<int, StateSignal>>& events) {
    // A single window is reused for the whole sequence, so a case also checks that closing leaves
    // no flags or counts behind for the next one.
    sm::CoalescingWindow window;
    std::vector<Broadcast> out;
    auto flush_due = [&](TimePoint until) {
        while (window.is_open() && window.deadline() <= until) {
            // Closing exactly at the deadline, not at the time of the next signal, is what makes
            // the recorded time meaningful. It also means close_if_due must yield a value, so the
            // result is dereferenced unchecked.
            const TimePoint due = window.deadline();
            out.push_back({ms_of(due), *window.close_if_due(due)});
        }
    };
    for (const auto& [ms, signal] : events) {
        // Must come before on_signal. With signals at 0 and 11 the first window is due at 10;
        // taking the second signal first would merge the two instead of giving broadcasts at 10
        // and 21.
        flush_due(kT0 + std::chrono::milliseconds(ms));
        window.on_signal(signal, kT0 + std::chrono::milliseconds(ms));
    }
    // No signal follows the last one, so a limit far beyond any deadline closes whatever is still
    // open.
    flush_due(TimePoint::max() - 1h);
    return out;
}

// The braces fill BroadcastIntent by position: repository state, process state, settings, entries,
// then the additional count. Swapping two flags would still compile.
BroadcastIntent intent(bool r, bool p, bool s, bool e, int additional) { return {r, p, s, e, additional}; }

}  // namespace

TEST(CoalescingWindow, TimedSequences) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, StateSignal>> events;
        std::vector<Broadcast> expected;
    };
    std::vector<std::pair<int, StateSignal>> stream;
    // Gives 26 signals at 0, 6, ... 150. The 6 ms spacing is shorter than the 10 ms quiet gap, so
    // until the stream stops only the upper limit can close a window.
    for (int t = 0; t <= 150; t += 6) stream.push_back({t, process()});
    // A window closes 10 ms after its latest signal, but no later than 100 ms after its first. The
    // additional count leaves out the signal that opened it: 0, 5 and 10 close at 20 with a count
    // of 2. In the steady stream the signals at 0 to 96 number 17, so the cut at 100 counts 16;
    // those at 102 to 150 number 9, giving 8 at 150 + 10 = 160.
    const std::vector<Case> cases = {
        {"one RepoState", {{0, repo()}}, {{10, intent(true, false, false, false, 0)}}},
        {"three ProcessorStatus 5 ms apart",
         {{0, process()}, {5, process()}, {10, process()}},
         {{20, intent(false, true, false, false, 2)}}},
        {"settings then list", {{0, settings()}, {4, entries()}}, {{14, intent(false, false, true, true, 1)}}},
        {"an immediate kind extends the window", {{0, repo()}, {7, backend_event()}}, {{17, intent(true, false, false, false, 0)}}},
        {"immediate kinds alone open nothing", {{0, backend_event()}, {3, repo_status()}}, {}},
        {"a quiet gap splits windows",
         {{0, repo()}, {11, process()}, {30, entries()}},
         {{10, intent(true, false, false, false, 0)}, {21, intent(false, true, false, false, 0)},
          {40, intent(false, false, false, true, 0)}}},
        {"the same kind counts every time", {{0, repo()}, {1, repo()}, {2, repo()}}, {{12, intent(true, false, false, false, 2)}}},
        {"a steady stream is cut at 100 ms", stream,
         {{100, intent(false, true, false, false, 16)}, {160, intent(false, true, false, false, 8)}}},
    };
    for (const auto& c : cases) EXPECT_EQ(drive(c.events), c.expected) << c.name;
}

namespace {

class FakeRepository : public sm::RepositoryView {
public:
    // Counts recomputations, so tests can prove which intents trigger one. Atomic because the
    // broadcaster may run on its own thread while the test reads it.
    std::atomic<int> computations{0};
    bool fail = false;
    std::expected<void, std::string> compute_and_cache_repo_state() override {
        ++computations;
        if (fail) return std::unexpected(std::string("view model build failed"));
        return {};
    }
    sc::UnifiedStatePayload unified_state() override {
        sc::UnifiedStatePayload p;
        p.repo_state = sm::empty_repo_state();
        p.repo_state->view_model.repository_path = "/repo";
        // Left at its default, unlike the Locked value from process_state(), so a payload reveals
        // which of the two calls supplied its process section.
        p.process_state = sc::ProcessStatePayload{};
        p.app_repo_status = sc::AppRepoStatus{sc::app_repo_status::Ready{}};
        p.app_settings = sc::AppSettingsPayload{};  // discarded by the broadcast
        return p;
    }
    sc::ProcessStatePayload process_state() override {
        sc::ProcessStatePayload p;
        p.processor_status = sc::processor_status::Locked{sc::BackendError::generic("boom")};
        return p;
    }
};

class FakeSource : public sm::BroadcastSource {
public:
    std::shared_ptr<FakeRepository> repository;
    sc::SettingsState load_settings() override {
        sc::SettingsState s;
        // The theme is set but does not appear in the expected JSON, where the settings section
        // carries the authenticated accounts alone.
        s.theme = "Light";
        s.authenticated_accounts = {{"github.com", "octo"}};
        return s;
    }
    std::vector<sc::RepositoryEntry> repository_entries() override {
        return {sc::repository_entry::Known{"/a", 5}, sc::repository_entry::Known{"/b", 3}};
    }
    std::shared_ptr<sm::RepositoryView> active_repository() override { return repository; }
};

}  // namespace

TEST(BroadcastPayload, SectionsByIntentAndRepository) {
    auto source = std::make_shared<FakeSource>();
    // No repository open.
    auto p = sm::build_broadcast_payload(intent(true, false, false, false, 0), *source);
    // Compares the full text, which also pins the key order and the explicit nulls for sections
    // not asked for. With no repository, a repository intent still yields an empty view model, an
    // Idle process state and the status None.
    EXPECT_EQ(p.serialize(),
              "{\"repo_state\":{\"view_model\":{\"workspace_head\":null,\"available_branches\":[],\"git_repo_state\":{\"type\":\"Clean\"},"
              "\"repository_path\":null,\"conflict_metadata_on_disk\":null,\"lfs_status\":\"NotUsed\",\"files\":[],"
              "\"has_remotes\":false},\"hydrated_commits\":[],\"avatar_map\":{}},\"process_state\":{\"processor_status\":"
              "\"Idle\",\"last_completion_report\":null},\"app_settings\":null,\"app_repo_status\":{\"type\":\"None\"},"
              "\"repository_entries\":null}");
    p = sm::build_broadcast_payload(intent(false, true, false, false, 0), *source);
    EXPECT_EQ(p.serialize(),
              "{\"repo_state\":null,\"process_state\":{\"processor_status\":\"Idle\",\"last_completion_report\":null},"
              "\"app_settings\":null,\"app_repo_status\":null,\"repository_entries\":null}");
    // The additional count of 1 has no effect on the payload; only the flags select sections.
    p = sm::build_broadcast_payload(intent(false, false, true, true, 1), *source);
    EXPECT_EQ(p.serialize(),
              "{\"repo_state\":null,\"process_state\":null,\"app_settings\":{\"authenticated_accounts\":[{\"host\":"
              "\"github.com\",\"username\":\"octo\"}]},\"app_repo_status\":null,\"repository_entries\":[{\"status\":"
              "\"Known\",\"path\":\"/a\",\"last_opened\":5},{\"status\":\"Known\",\"path\":\"/b\",\"last_opened\":3}]}");

    // With a repository: a repository-state broadcast carries the process state and the phase.
    source->repository = std::make_shared<FakeRepository>();
    p = sm::build_broadcast_payload(intent(true, false, false, false, 0), *source);
    EXPECT_EQ(source->repository->computations.load(), 1);
    ASSERT_TRUE(p.repo_state.has_value());
    EXPECT_EQ(p.repo_state->view_model.repository_path, "/repo");
    EXPECT_TRUE(p.process_state.has_value());
    EXPECT_EQ(p.app_repo_status, sc::AppRepoStatus{sc::app_repo_status::Ready{}});
    EXPECT_FALSE(p.app_settings.has_value());
    EXPECT_FALSE(p.repository_entries.has_value());

    // Process state alone comes from the slots, not from any signal.
    p = sm::build_broadcast_payload(intent(false, true, false, false, 2), *source);
    // Still 1 from the previous step: an intent for process state alone must not cause a
    // recomputation.
    EXPECT_EQ(source->repository->computations.load(), 1);
    ASSERT_TRUE(p.process_state.has_value());
    EXPECT_EQ(p.process_state->processor_status, sc::ProcessorStatus{sc::processor_status::Locked{sc::BackendError::generic("boom")}});
    EXPECT_FALSE(p.repo_state.has_value());

    // A failed recomputation is logged and the broadcast still goes out.
    test_support::ScopedLogCapture capture({&app::target_logger(sm::kBroadcasterLogTarget)});
    source->repository->fail = true;
    p = sm::build_broadcast_payload(intent(true, false, false, false, 0), *source);
    // The fake's unified_state() works regardless of the failure, so the section is filled from
    // whatever state it returns.
    EXPECT_TRUE(p.repo_state.has_value());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"error Failed to compute repo state: view model build failed"});
}

namespace {

struct Emitted {
    std::string event;
    std::string json;
};

// Stands in for the front end. The emitting thread appends under the mutex and the test thread
// waits on the condition variable.
class RecordingSink {
public:
    sm::EventSink sink() {
        // The callback holds a raw pointer to this object, so the sink must outlive the
        // broadcaster that uses it.
        return [this](std::string_view event, std::string json) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            if (fail_next_) {
                // Cleared before returning, so one fail_next() rejects exactly one emit. The
                // rejected event is not stored and therefore never counts towards wait_for().
                fail_next_ = false;
                cv_.notify_all();
                return std::unexpected(std::string("web view gone"));
            }
            emitted_.push_back({std::string(event), std::move(json)});
            cv_.notify_all();
            return {};
        };
    }
    void fail_next() {
        std::lock_guard lock(mutex_);
        fail_next_ = true;
    }
    std::vector<Emitted> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        // On a timeout this returns what has arrived so far, possibly fewer than n, so callers
        // assert the size before indexing.
        cv_.wait_for(lock, test_support::kHangGuard, [&] { return emitted_.size() >= n; });
        return emitted_;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return emitted_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Emitted> emitted_;
    bool fail_next_ = false;
};

// A clock that stands still until the test moves it.
struct ManualClock {
    // Atomic because the test moves the time while the broadcaster thread reads it.
    std::atomic<std::int64_t> ms{0};
    sm::StateBroadcaster::Clock clock() {
        return [this] { return kT0 + std::chrono::milliseconds(ms.load()); };
    }
};

}  // namespace

TEST(StateBroadcaster, ImmediateKindsAtOnceAndOneCoalescedBroadcastPerWindow) {
    test_support::ScopedLogCapture capture({&app::target_logger(sm::kBroadcasterLogTarget)});
    auto [tx, rx] = sm::make_state_signal_channel();
    auto source = std::make_shared<FakeSource>();
    source->repository = std::make_shared<FakeRepository>();
    RecordingSink sink;
    ManualClock clock;

    // Sent before the broadcaster starts: handled in order once it runs.
    sink.fail_next();
    ASSERT_TRUE(tx.send(repo_status()).has_value());  // its emit fails: logged once, not retried
    ASSERT_TRUE(tx.send(process()).has_value());
    ASSERT_TRUE(tx.send(process()).has_value());
    ASSERT_TRUE(tx.send(backend_event()).has_value());
    ASSERT_TRUE(tx.send(settings()).has_value());
    ASSERT_TRUE(tx.send(process()).has_value());

    // Declared after the sink and clock, whose callbacks point back at them. If an assertion
    // returns early, the jthread is destroyed and joined first, while both still exist.
    std::jthread thread = sm::start_state_broadcaster(sm::StateBroadcaster(sink.sink(), std::move(rx), source, clock.clock()));
    // The backend event was queued after two process signals but arrives first, since those wait
    // in the window and the repo status emit was rejected.
    auto seen = sink.wait_for(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, "Tauri-Backend-Event");
    EXPECT_EQ(seen[0].json,
              "{\"type\":\"CommandRejected\",\"payload\":{\"rejected_operation\":{\"type\":\"CherryPick\"},\"reason\":\"busy\"}}");
    // Three times the window's length in real time, which shows that only the injected clock
    // counts. The pause also lets the queued settings and process signals be taken at time 0;
    // moving the clock sooner could put them in a second window.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sink.size(), 1u);  // the window is open as long as the clock stands still

    // Every signal was taken at 0, so the deadline is 0 + 10 and this value just reaches it.
    clock.ms = 10;
    seen = sink.wait_for(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].event, "Tauri-State-Changed");
    EXPECT_EQ(seen[1].json,
              "{\"repo_state\":null,\"process_state\":{\"processor_status\":{\"Locked\":{\"reason\":{\"Generic\":\"boom\"}}},"
              "\"last_completion_report\":null},\"app_settings\":{\"authenticated_accounts\":[{\"host\":\"github.com\","
              "\"username\":\"octo\"}]},\"app_repo_status\":null,\"repository_entries\":null}");
    // The merged intent holds process state and settings but no repository flag, so nothing was
    // recomputed.
    EXPECT_EQ(source->repository->computations.load(), 0);

    tx.reset();  // every sender gone: the task ends
    // Joining before reading the log ensures that the two shutdown lines checked at the end have
    // been written.
    thread.join();
    const auto lines = capture.lines();
    EXPECT_THAT(lines, testing::Contains("error Failed to emit AppRepoStatus broadcast: web view gone"));
    // Of the three process signals and one settings signal, the first opened the window, leaving
    // 3. The backend event is not counted.
    EXPECT_THAT(lines, testing::Contains("debug Coalesced 3 additional signals during window"));
    EXPECT_EQ(capture.count("Failed to emit"), 1u);
    EXPECT_EQ(lines.front(), "info StateBroadcaster (Coalescing) task started.");
    EXPECT_EQ(lines[lines.size() - 2], "error StateBroadcaster signal channel closed. Shutting down.");
    EXPECT_EQ(lines.back(), "warning StateBroadcaster task is shutting down.");
}

TEST(StateBroadcaster, ChannelClosedDuringAWindowBroadcastsOnceThenEnds) {
    auto [tx, rx] = sm::make_state_signal_channel();
    auto source = std::make_shared<FakeSource>();
    RecordingSink sink;
    ManualClock clock;
    ASSERT_TRUE(tx.send(entries()).has_value());
    tx.reset();
    // Runs on the test's own thread and returns only when the task ends. The clock never moves, so
    // it is the closed channel, not the deadline, that releases the pending broadcast.
    sm::StateBroadcaster(sink.sink(), std::move(rx), source, clock.clock()).run();
    const auto seen = sink.wait_for(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0].json, testing::HasSubstr("\"repository_entries\":[{\"status\":\"Known\""));
}

TEST(StateBroadcaster, RealClockWindowCloses) {
    auto [tx, rx] = sm::make_state_signal_channel();
    auto source = std::make_shared<FakeSource>();
    source->repository = std::make_shared<FakeRepository>();
    RecordingSink sink;
    // No clock is passed, so the default one applies and the window has to close by itself as real
    // time passes.
    std::jthread thread = sm::start_state_broadcaster(sm::StateBroadcaster(sink.sink(), std::move(rx), source));
    ASSERT_TRUE(tx.send(repo()).has_value());
    const auto seen = sink.wait_for(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0].json, testing::HasSubstr("\"app_repo_status\":{\"type\":\"Ready\"}"));
    // The sender is still alive here, so the channel stays open and the stop request has to end
    // the task. The jthread then joins on leaving the scope, before the sink is destroyed.
    thread.request_stop();
}
