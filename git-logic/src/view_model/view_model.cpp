/*
 * Builds the view of a repository by running three reads at once, each on its own thread: the
 * working tree status, the branch list and the fast metadata. Each read is given the path and not
 * an open handle, so the threads are passed no common git_repository. The results are joined in a
 * fixed order and moved into one ViewModelData, and the first failure in that order is the one
 * returned. Thread owners join in their destructors, so the build does not return while a read is
 * still running.
 */
#include "git_logic/view_model/view_model.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "git_logic/filters/reads_cancel.hpp"
#include "git_logic/status/working_tree_status.hpp"
#include "git_logic/refs/branch_list.hpp"
#include "git_logic/repository/duration_format.hpp"
#include "git_logic/view_model/fast_metadata.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/repository/read_ops_log.hpp"

namespace git_logic::view_model {

using repository::open_repository;
using repository::read_ops_logger;
using repository::format_duration_debug;

using refs::BranchReuseMap;
using refs::list_branches;

using shared_contracts::BackendError;
using shared_contracts::Result;
using Clock = std::chrono::steady_clock;

namespace {

// The debug form of a caught panic payload: its content is never shown.
constexpr std::string_view kPanicPayload = "Any { .. }";

// A body run on a plain thread. An exception it throws is caught on that thread and reported
// as the thread's panic. A build that fails early still waits for its other threads: a detached
// thread could outlive the repository handles and the libgit2 runtime at process exit.
template <class T>
class BodyThread {
public:
    // The thread's lambda owns the body and a share of the promise, so it needs nothing from this
    // object once started. It is mutable because a body may move its own captures out, as the
    // branches one does; a body therefore runs once.
    template <class F>
    explicit BodyThread(F body) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        future_ = promise->get_future();
        thread_ = std::thread([promise, body = std::move(body)]() mutable {
            try {
                promise->set_value(Outcome{body()});
            } catch (...) {
                // The body is evaluated before set_value is entered, so when it throws the promise
                // is still unset and can be filled here. Without this, the exception would leave
                // the thread function and terminate the process.
                promise->set_value(Outcome{std::nullopt});
            }
        });
    }
    BodyThread(const BodyThread&) = delete;
    BodyThread& operator=(const BodyThread&) = delete;
    ~BodyThread() {
        // Destroying a joinable std::thread terminates the process. After join() the thread is no
        // longer joinable and this does nothing; otherwise it waits and the result is dropped.
        if (thread_.joinable()) thread_.join();
    }

    // Can be called once, since get() leaves the future without a state. An error the body
    // returned passes through unchanged, while a throw becomes a generic error such as "Files
    // thread panicked: Any { .. }".
    Result<T> join(std::string_view panic_prefix) {
        Outcome outcome = future_.get();
        thread_.join();
        if (!outcome.result)
            return std::unexpected(BackendError::generic(std::string(panic_prefix) + std::string(kPanicPayload)));
        return std::move(*outcome.result);
    }

private:
    struct Outcome {
        std::optional<Result<T>> result;  // absent: the body threw
    };
    std::future<Outcome> future_;
    std::thread thread_;
};

}  // namespace

Result<std::vector<shared_contracts::ChangedFile>> get_working_directory_status(std::string_view path) {
    const auto started = Clock::now();
    auto opened = open_repository(path);
    if (!opened) return std::unexpected(BackendError::git(opened.error().text()));
    // Taken after the repository is open, so the info line times the scan alone and the debug line
    // also counts the opening.
    const auto scan_started = Clock::now();
    git_repository* repository = opened->get();
    const char* workdir = git_repository_workdir(repository);
    // A bare repository has no working directory, so its git directory stands in as the root.
    const std::string root = workdir ? workdir : git_repository_path(repository);
    status::WorkingTreeStatusOptions options;
    options.include_untracked = true;
    options.stop_at_first_change = false;
    // The read's own cancel: a signal or the application's exit ends a filter that stalls it.
    options.filter_waiting.cancelled = filters::reads_cancelled;
    auto files = status::compute_working_tree_status(root, options);
    if (!files) return std::unexpected(BackendError::generic("Error from status: " + files.error().debug()));
    auto& log = read_ops_logger();
    log.info("[Performance] get_working_directory_status took {}", format_duration_debug(Clock::now() - scan_started));
    log.debug("[Performance] build_view_model (files) completed in {}", format_duration_debug(Clock::now() - started));
    return files;
}

namespace {

Result<shared_contracts::ViewModelData> build_on_threads(std::string_view path,
                                                         const std::optional<shared_contracts::ViewModelData>& previous,
                                                         graph_cache::SharedGraph graph) {
    auto& log = read_ops_logger();
    log.debug("[Performance] build_view_model - Starting parallel view model build");
    const auto started = Clock::now();
    // Maps the previous view's branches by id for list_branches. If two share an id, the later one
    // in the list is kept; without a previous view the map stays empty.
    BranchReuseMap reuse;
    if (previous)
        for (const auto& branch : previous->available_branches) reuse.insert_or_assign(branch.id, branch);

    const std::string repo_path(path);
    BodyThread<std::vector<shared_contracts::ChangedFile>> files(
        [repo_path] { return get_working_directory_status(repo_path); });
    BodyThread<std::vector<shared_contracts::BranchInfo>> branches(
        [repo_path, reuse = std::move(reuse), graph = std::move(graph)]() mutable {
            return list_branches(repo_path, std::move(reuse), std::move(graph));
        });
    BodyThread<FastMetadata> metadata([repo_path] { return compute_fast_metadata(repo_path); });

    // If both the files and the branches fail, the files' error is returned. An early return still
    // waits for the remaining threads, so a failed build can take as long as its slowest read.
    auto files_result = files.join("Files thread panicked: ");
    if (!files_result) return std::unexpected(files_result.error());
    auto branches_result = branches.join("Branches thread panicked: ");
    if (!branches_result) return std::unexpected(branches_result.error());
    auto metadata_result = metadata.join("Fast metadata thread panicked: ");
    if (!metadata_result) return std::unexpected(metadata_result.error());

    // Reached only when all three reads succeeded, so a partly filled view is not returned.
    shared_contracts::ViewModelData view;
    view.workspace_head = std::move(metadata_result->workspace_head);
    view.available_branches = std::move(*branches_result);
    view.git_repo_state = std::move(metadata_result->git_repo_state);
    view.repository_path = std::move(metadata_result->repository_path);
    view.conflict_metadata_on_disk = std::move(metadata_result->conflict_metadata_on_disk);
    view.lfs_status = metadata_result->lfs_status;
    view.files = std::move(*files_result);
    view.has_remotes = metadata_result->has_remotes;
    log.info("[Performance] build_view_model completed in {}", format_duration_debug(Clock::now() - started));
    return view;
}

}  // namespace

Result<shared_contracts::ViewModelData> build_view_model(std::string_view path,
                                                         const std::optional<shared_contracts::ViewModelData>& previous,
                                                         graph_cache::SharedGraph graph) {
    // Exceptions inside the reads are caught on their own threads, so a std::system_error arriving
    // here comes from build_on_threads itself, as when the third thread cannot be started while
    // two are running. Other exception types pass on to the caller.
    try {
        return build_on_threads(path, previous, std::move(graph));
    } catch (const std::system_error&) {
        // Threads already started were joined when their owners went out of scope.
        return std::unexpected(BackendError::panic("failed to spawn thread"));
    }
}

}  // namespace git_logic::view_model
