#pragma once
// Cloning a remote repository into a folder, and creating a new repository.
//
// A clone is registered by RepositoryManager::clone_repository as a Provisioning entry of the
// sessions map and carried on by run_clone_lifecycle on a thread of its own: the clone itself
// (git_logic/operations/clone.hpp) runs on a second thread, whose transfer reports are throttled
// and handed to the lifecycle thread through a CloneProgressSink; the lifecycle thread applies
// them to the entry one after another, in the order they were made, and sends the list
// updates, so the transfer never waits for the page. At the end the clone is added to the
// known list (not opened), or the folder it created is removed and then its entry.
//
// Log target: git_stravel::state_management::repository_manager.
#include <git2.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/operations/clone.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/persisted_records.hpp"

namespace app::state_management {

class RepositoryManager;

using git_logic::operations::CloneProgressMap;
using git_logic::operations::CloneRequest;
using git_logic::operations::CloneStep;
using git_logic::operations::clone_checkout_step;
using git_logic::operations::clone_repository_blocking;
using git_logic::operations::clone_step_for;
using git_logic::operations::clone_step_for_server_text;
using git_logic::operations::kCloneCancelledText;
using git_logic::operations::kClonePreparedAt;
using git_logic::operations::kCloneReceivedAt;
using git_logic::operations::kCloneResolvedAt;

inline constexpr std::string_view kOperationInProgressText = "Operation already in progress for this path";

// Which reports reach the page: one whose step kind differs from the last passed report, that
// moves the fraction by at least 1 %, or that comes at least 100 ms after the last passed one.
// A pure state machine; the caller supplies the time.
class CloneProgressThrottle {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds kInterval{100};
    static constexpr float kMinFractionChange = 0.01f;

    bool admit(const CloneStep& step, TimePoint now);

private:
    std::optional<CloneStep::Kind> last_kind_;
    float last_fraction_ = 0.0f;
    TimePoint last_time_{};
};

// Hands steps from the clone thread to the thread that applies them. A step posted before the
// previous one was taken replaces it (the page needs only the latest); steps are taken in the
// order they were posted.
class CloneProgressSink {
public:
    void post(CloneStep step);
    // The clone ended: next() answers nothing once the last posted step was taken.
    void close();
    // Waits for the next step.
    std::optional<CloneStep> next();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<CloneStep> pending_;
    bool closed_ = false;
};

// The clone's lifecycle, from the registered entry to its end (see the top of this file).
void run_clone_lifecycle(RepositoryManager& manager, const std::string& operation_id, CloneRequest request);

// After a failed or cancelled clone: removes the folder the clone created, then the entry of
// `operation_id` under `key`, and tells the page. Nothing happens when that entry is gone.
void cleanup_failed_clone(RepositoryManager& manager, const std::string& key, const std::string& operation_id,
                          const std::string& message);

// Initialises a repository at `target_path`, creating the folder and missing parents. Failure:
// Generic "Failed to initialize repository: <libgit2 text>".
shared_contracts::Result<void> init_repository_blocking(const std::string& target_path);

}  // namespace app::state_management
