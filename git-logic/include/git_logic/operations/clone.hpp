#pragma once
// The clone of a remote repository into an empty folder: libgit2's fetch and reference set-up,
// the check that every new reference reaches only objects the server sent, the checkout by our
// own writer, and the put-back of a clone that fails after the download (no Git directory is
// left). Its progress is reported as the page's steps of one bar.
//
// The application registers the clone, runs this on a thread of its own and keeps the list
// entry (app/state_management/clone_lifecycle.hpp).
#include <git2.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/operations/cancellation_flag.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/persisted_records.hpp"

namespace git_logic::operations {

inline constexpr const char* kCloneLogTarget = "git_logic::operations::clone";
inline constexpr std::string_view kCloneCancelledText = "Clone cancelled by user";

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

struct CloneRequest {
    std::string url;          // as the page sent it
    std::string target_path;  // as the page sent it
    std::vector<shared_contracts::AuthenticatedAccount> accounts;
    CancellationFlag token;
    // The logger of the transfer and of the put-back.
    const char* log_target = kCloneLogTarget;
};

// Why `url` cannot be cloned as it is: a NUL byte would cut it short and clone another place.
std::optional<std::string> clone_url_refusal(std::string_view url);

// Where a running clone is; each is a place it stops at once its token is set.
enum class ClonePhase {
    Fetching,       // the first transfer-progress report of the download
    Fetched,        // git_clone has returned: the Git directory and references are there
    Connectivity,   // the check that every new reference reaches only objects that came
    CheckingOut,    // the first file of the checkout has landed
};

// For tests and the process tests of the command-line tools only: called on the clone's thread
// as it reaches each phase, with its token. It may hold the clone there (until the token is set,
// say), so that a cancellation sent from outside is always seen in that phase.
struct CloneTestHooks {
    std::function<void(ClonePhase phase, const CancellationFlag& token)> at_phase;
};
CloneTestHooks& clone_test_hooks();

// The clone (blocking). `report` sees "Initializing clone..." before libgit2 is called, the
// remote's stages, every transfer-progress and checkout report (through CloneProgressMap), and
// "Clone completed" after success. Failures (Generic): "Clone cancelled by user", "Clone
// failed: <libgit2 text>" (user info of URLs redacted). The token is seen in every phase: during
// the download (every transfer callback), once git_clone has returned, in the connectivity check
// and between the files of the checkout; a clone stopped or failed after the download leaves no
// Git directory (what libgit2 made before is removed by libgit2 itself). A local path is fetched
// through our own local transport (never libgit2's copy or hard links of its objects folder), and
// refused as git refuses it when its objects folder is or holds a symbolic link.
shared_contracts::Result<void> clone_repository_blocking(const CloneRequest& request,
                                                         const std::function<void(const CloneStep&)>& report);

}  // namespace git_logic::operations
