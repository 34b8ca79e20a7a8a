#pragma once
// Cloning a remote repository into a folder, and creating a new repository.
//
// A clone is registered by RepositoryManager::clone_repository as a Provisioning entry of the
// sessions map and carried on by run_clone_lifecycle on a thread of its own: the libgit2 clone
// runs on a second thread (clone_repository_blocking), whose transfer reports are throttled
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

#include "git_logic/operations/cancellation_flag.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/persisted_records.hpp"

namespace app::state_management {

class RepositoryManager;

inline constexpr std::string_view kCloneCancelledText = "Clone cancelled by user";
inline constexpr std::string_view kOperationInProgressText = "Operation already in progress for this path";

// One step of a clone as the page sees it.
struct CloneStep {
    enum class Kind { Initializing, Connecting, LocalObjects, Receiving, Resolving, CheckingOut, Completed };
    Kind kind = Kind::Initializing;
    std::string text;
    float fraction = 0.0f;
    friend bool operator==(const CloneStep&, const CloneStep&) = default;
};

// Each stage of a clone owns its share of the bar, in order, so that the bar moves through the
// whole clone and ends full: the remote preparing the pack (counting and compressing its
// objects, as its side band tells), receiving objects, resolving deltas, checking out files.
inline constexpr float kClonePreparedAt = 0.05f;  // end of the remote's preparation
inline constexpr float kCloneReceivedAt = 0.60f;  // end of receiving objects
inline constexpr float kCloneResolvedAt = 0.90f;  // end of resolving deltas; checkout takes the rest

// The step of a transfer-progress report: receiving (received/total objects), then resolving
// (indexed/total deltas; indexing objects when the pack holds no deltas).
CloneStep clone_step_for(const git_indexer_progress& progress);
// The step of the remote's side-band text, when it tells a known stage ("Enumerating objects",
// "Counting objects: P%", "Compressing objects: P%"); the last complete line of the piece counts.
std::optional<CloneStep> clone_step_for_server_text(std::string_view text);
// The step of the checkout's progress (completed of total files).
CloneStep clone_checkout_step(std::size_t completed, std::size_t total);

// The steps of one clone as reported: each step is mapped as above and never shows a smaller
// fraction than the one before (libgit2's reports may step back between stages).
class CloneProgressMap {
public:
    CloneStep started();
    std::optional<CloneStep> server_text(std::string_view text);
    CloneStep transfer(const git_indexer_progress& progress);
    CloneStep checkout(std::size_t completed, std::size_t total);
    CloneStep completed();

private:
    CloneStep forward(CloneStep step);
    float shown_ = 0.0f;
};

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

struct CloneRequest {
    std::string url;          // as the page sent it
    std::string target_path;  // as the page sent it
    std::vector<shared_contracts::AuthenticatedAccount> accounts;
    git_logic::operations::CancellationFlag token;
};

// The libgit2 clone (blocking). `report` sees "Initializing clone..." before libgit2 is called,
// the remote's stages, every transfer-progress and checkout report (through CloneProgressMap),
// and "Clone completed" after success. Failures (Generic):
// "Clone cancelled by user", "Clone failed: <libgit2 text>" (user info of URLs redacted).
shared_contracts::Result<void> clone_repository_blocking(const CloneRequest& request,
                                                         const std::function<void(const CloneStep&)>& report);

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
