/*
 * Holds what one open repository needs while in use: the commit cache and graph, the command
 * processor, the file watcher and the last computed state. create loads the graph from disk and
 * starts the processor and the watcher. compute_and_cache_repo_state builds a new state and stores
 * it under a sequence number, so a slow computation cannot replace a later one. shutdown runs
 * once, stopping the watcher, then the processor, and saving the graph after both.
 */
#include "app/state_management/repository_context.hpp"

#include <cstdio>
#include <set>

#include "app/logging.hpp"
#include "git_logic/graph_cache/graph_cache_file.hpp"
#include "git_logic/history/history_page.hpp"
#include "git_logic/repository/duration_format.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/view_model/view_model.hpp"
#include "shared_contracts/concurrency/job_frame.hpp"
#include "shared_contracts/concurrency/mailbox.hpp"

namespace app::state_management {
namespace sc = shared_contracts;
namespace fs = std::filesystem;
using git_logic::graph_cache::AccelerationStructure;

namespace {

spdlog::logger& log() { return target_logger(kRepositoryContextLogTarget); }

// Processor tasks that did not end within the exit's limit: kept, never joined, so that the
// process can end without waiting for them.
void abandon(processor::ProcessorTask task) {
    // Allocated and not freed, so that no task's destructor runs when the process exits.
    static auto* abandoned = new std::vector<processor::ProcessorTask>();
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    abandoned->push_back(std::move(task));
}

bool is_transfer(const sc::ProcessorStatus& status) {
    // Only a busy or paused status carries an operation; for the others this stays null and the
    // answer is false.
    const sc::OperationMetadata* metadata = nullptr;
    if (auto* busy = std::get_if<sc::processor_status::Busy>(&status)) metadata = &busy->metadata;
    if (auto* paused = std::get_if<sc::processor_status::Paused>(&status)) metadata = &paused->metadata;
    return metadata && (metadata->context == sc::OperationType::FetchFromRemote ||
                        metadata->context == sc::OperationType::PushToRemote);
}

std::string graph_file_for(const std::string& path) {
    if (auto repo = git_logic::repository::open_repository(path)) {
        return git_logic::graph_cache::graph_cache_path(repo->get());
    }
    // Used when the repository cannot be opened; it assumes an ordinary .git folder inside the
    // path.
    return (fs::path(path) / ".git" / "git-stravel" / "graph.cache").string();
}

}  // namespace

sc::AvatarMap build_avatar_map(const std::vector<sc::CachedCommit>& commits, const AuthorCache& authors,
                               const persistence::PersistenceService& persistence) {
    // A set, so that an address is looked up once however often it occurs: 50 commits written and
    // committed by one person need one lookup.
    std::set<std::string> emails;
    for (const auto& commit : commits) {
        emails.insert(commit.author.email);
        emails.insert(commit.committer.email);
    }
    sc::AvatarMap map;
    for (const auto& email : emails) {
        auto key = authors.profile_key_for_email(email);
        // An email without a known profile, an avatar address or a cached image is left out of the
        // map.
        if (!key) continue;
        auto profile = authors.profile_by_key(*key);
        if (!profile || profile->avatar_url.empty()) continue;
        if (auto path = persistence.cached_avatar_path(profile->avatar_url)) map[email] = *path;
    }
    return map;
}

std::shared_ptr<RepositoryContext> RepositoryContext::create(std::string path, AppServicesHandle services,
                                                             const ContextOptions& options) {
    std::fprintf(stderr, "[EARLY LOG] Creating RepositoryContext for %s\n", path.c_str());
    auto cache = git_logic::history::make_commit_cache();
    const std::string graph_file = graph_file_for(path);
    log().info("Loading commit graph cache from {}", graph_file);
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link goes to load_from_file. An
    // absent file gives an empty graph.
    AccelerationStructure graph = fs::exists(fs::symlink_status(graph_file, ec))
                                      ? AccelerationStructure::load_from_file(graph_file)
                                      : AccelerationStructure();
    log().info("Loaded commit graph cache");

    auto persistence = services->persistence;
    // Accounts are passed as a function, so each call reads the settings as they are then, not as
    // they were when the context was made.
    auto [senders, processor_context] = processor::make_processor_context(
        path, services->state_sender, cache, [persistence] { return persistence->load_settings().authenticated_accounts; });
    processor_context.start_runner = options.start_runner;
    // The constructor copies the shared status, report, conflict cache and watcher mute out of
    // processor_context, so this must come before it is moved into the processor below.
    std::shared_ptr<RepositoryContext> context(new RepositoryContext(
        path, services, cache, git_logic::graph_cache::make_shared_graph(std::move(graph)), std::move(senders),
        processor_context));
    context->graph_file_ = graph_file;
    {
        std::lock_guard lock(context->tasks_mutex_);
        context->processor_task_.emplace(processor::spawn_command_processor(std::move(processor_context)));
        // The callback captures the mute flag and not the context, so the watcher does not depend
        // on the context's lifetime for it.
        context->watcher_ = file_watcher::FileWatcher::start(
            path, services->state_sender, [mute = context->watcher_mute_] { return mute->is_muted(); });
    }
    std::fprintf(stderr, "[EARLY LOG] RepositoryContext created successfully\n");
    return context;
}

RepositoryContext::RepositoryContext(std::string repo_path, AppServicesHandle app_services,
                                     git_logic::history::CommitCacheHandle cache,
                                     git_logic::graph_cache::SharedGraph graph,
                                     processor::ProcessorSenders senders, const processor::ProcessorContext& shared)
    : path(std::move(repo_path)),
      services(std::move(app_services)),
      commit_cache(std::move(cache)),
      commit_graph(std::move(graph)),
      processor_status(shared.processor_status),
      last_completion_report(shared.last_completion_report),
      conflict_cache(shared.volatile_conflict_cache),
      cached_repo_state(std::make_shared<CachedRepoStateSlot>()),
      command_sender(std::move(senders.commands)),
      control_sender(std::move(senders.control)),
      watcher_mute_(shared.watcher_mute) {}

RepositoryContext::~RepositoryContext() = default;

std::string RepositoryContext::graph_cache_file() const { return graph_file_; }

std::expected<void, std::string> RepositoryContext::compute_and_cache_repo_state() {
    auto computed = compute_repo_state();
    // Locked only after the computation, so readers of the reason are not held up while it runs.
    std::lock_guard lock(unavailable_mutex_);
    if (computed) {
        unavailable_reason_.reset();
    } else {
        unavailable_reason_ = computed.error();
    }
    return computed;
}

std::optional<std::string> RepositoryContext::unavailable_reason() const {
    std::lock_guard lock(unavailable_mutex_);
    return unavailable_reason_;
}

sc::AppRepoStatus RepositoryContext::repo_status() const {
    if (auto reason = unavailable_reason()) return sc::app_repo_status::Unavailable{path, *reason};
    return sc::app_repo_status::Ready{};
}

std::expected<void, std::string> RepositoryContext::compute_repo_state() {
    // The folder gone or emptied: say so rather than libgit2's search for a parent repository.
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        return std::unexpected(fmt::format("The folder {} no longer exists", path));
    }
    const auto start = std::chrono::steady_clock::now();
    // Taken before the repository is read, so results rank by when their computation began and not
    // by when it finished.
    const std::uint64_t sequence = cached_repo_state->begin_computation();
    const std::optional<sc::ViewModelData> previous = cached_repo_state->view_model();

    auto built = sc::concurrency::JobFrame("Thread panicked").run([&] {
        return git_logic::view_model::build_view_model(path, previous, commit_graph);
    });
    // The outer error means that the build threw; the inner one is the failure the build itself
    // returned.
    if (!built) return std::unexpected(built.error());
    if (!*built) return std::unexpected(built->error().display());
    sc::ViewModelData view_model = std::move(**built);

    std::optional<sc::ObjectId> head;
    if (view_model.workspace_head) {
        std::visit([&](const auto& h) { head = h.head_oid; }, *view_model.workspace_head);
    }
    std::vector<sc::CachedCommit> commits;
    // Without a head commit no history is read and the commit list stays empty.
    if (head) {
        // The job captures locals by reference, which holds only because it is joined before this
        // block ends. It opens a repository handle of its own.
        auto job = sc::concurrency::spawn_job([&]() -> std::expected<std::vector<sc::CachedCommit>, std::string> {
            auto repo = git_logic::repository::open_repository(path);
            if (!repo) return std::unexpected(repo.error().text());
            auto page = git_logic::history::get_commit_history_page(repo->get(), *commit_cache, *head, 50, std::nullopt);
            // A history broken at its first commits leaves the rest of the state standing; the
            // commit pane asks for its pages itself and shows the failure.
            if (!page) {
                log().warn("[ViewModel] The first history page could not be read: {}", page.error().display());
                return std::vector<sc::CachedCommit>{};
            }
            return std::move(page->hydrated_commits);
        });
        auto joined = job.join();
        if (!joined) return std::unexpected(joined.error().to_string());
        if (!*joined) return std::unexpected(joined->error());
        commits = std::move(**joined);
    }
    sc::AvatarMap avatars = build_avatar_map(commits, *services->author_cache, *services->persistence);

    const bool stored = cached_repo_state->store(
        sequence, sc::RepoStatePayload{std::move(view_model), std::move(commits), std::move(avatars)},
        [] { log().info("[ViewModel] Repo state computed and cached"); });
    // A dropped result still counts as success, because the cache then holds a later state.
    if (!stored) log().debug("[ViewModel] A later computation has already been cached; this result is dropped");
    log().info("[Performance] compute_and_cache_repo_state took {}",
               git_logic::repository::format_duration_debug(std::chrono::steady_clock::now() - start));
    return {};
}

sc::ProcessStatePayload RepositoryContext::process_state() {
    sc::ProcessStatePayload state;
    state.processor_status = processor_status->read();
    state.last_completion_report = last_completion_report->read();
    return state;
}

sc::UnifiedStatePayload RepositoryContext::unified_state() {
    sc::UnifiedStatePayload payload;
    payload.repo_state = cached_repo_state->read();
    // An unavailable repository outranks a cached state. With neither a reason nor a cached state,
    // app_repo_status is left unset.
    if (unavailable_reason()) {
        payload.app_repo_status = repo_status();
    } else if (payload.repo_state) {
        payload.app_repo_status = sc::AppRepoStatus{sc::app_repo_status::Ready{}};
    }
    payload.process_state = process_state();
    return payload;
}

bool RepositoryContext::is_shut_down() const {
    std::lock_guard lock(shutdown_mutex_);
    return phase_ == Phase::ShutDown;
}

bool RepositoryContext::wait_shut_down(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(shutdown_mutex_);
    return shutdown_cv_.wait_until(lock, deadline, [&] { return phase_ == Phase::ShutDown; });
}

void RepositoryContext::limit_transfer_wait(std::chrono::steady_clock::time_point deadline) {
    // Stored as a plain tick count and read again on each round of wait_for_processor, so a wait
    // already under way picks up a new limit within about 100 ms.
    transfer_deadline_ = deadline.time_since_epoch().count();
}

void RepositoryContext::wait_for_processor() {
    std::optional<processor::ProcessorTask> task;
    {
        std::lock_guard lock(tasks_mutex_);
        task = std::move(processor_task_);
        // A moved-from optional still counts as engaged. The reset makes a second caller find no
        // task and return at once.
        processor_task_.reset();
    }
    if (!task) return;
    std::optional<std::expected<sc::concurrency::Unit, sc::concurrency::JoinError>> result;
    {
        sc::concurrency::Mailbox box;
        // The callback writes to `result`, which is declared outside this block so that it
        // outlives the box.
        box.on_join(*task, [&](auto r) { result = std::move(r); });
        using Clock = std::chrono::steady_clock;
        while (!result) {
            box.wait_until(Clock::now() + std::chrono::milliseconds(100));
            if (result) break;
            const Clock::time_point deadline{Clock::duration{transfer_deadline_.load()}};
            // Only a transfer is given up on, and only when a deadline is set; the maximum time
            // point stands for no limit. A fetch still busy just after the deadline ends the loop,
            // while any other operation is waited for however long it takes.
            if (deadline == Clock::time_point::max() || !is_transfer(processor_status->read())) continue;
            if (Clock::now() >= deadline) {
                log().warn("A transfer in {} did not end by the exit's deadline after its cancellation; leaving it behind",
                           path);
                break;
            }
        }
    }
    if (!result) {
        // The task may still be running, so it is put aside instead of being destroyed here.
        abandon(std::move(*task));
        return;
    }
    if (!*result) log().error("CommandProcessor task panicked during shutdown: {}", result->error().to_string());
}

void RepositoryContext::shutdown(ShutdownLimits limits) {
    // Applied before the phase is checked, so a second caller can still change the limit of a
    // shutdown already under way.
    if (limits.transfer_deadline) limit_transfer_wait(*limits.transfer_deadline);
    {
        std::unique_lock lock(shutdown_mutex_);
        // The first caller does the work and later ones wait for it, so the context is shut down
        // when any of these calls returns.
        if (phase_ != Phase::Open) {
            shutdown_cv_.wait(lock, [&] { return phase_ == Phase::ShutDown; });
            return;
        }
        phase_ = Phase::ShuttingDown;
    }
    log().info("Shutting down RepositoryContext for {}", path);

    std::unique_ptr<file_watcher::FileWatcher> watcher;
    {
        std::lock_guard lock(tasks_mutex_);
        // Moved out under the lock so that the wait for the watcher happens without holding it.
        watcher = std::move(watcher_);
    }
    if (watcher) {
        log().info("Stopping file watcher for {}", path);
        if (!watcher->request_stop()) log().warn("Failed to send stop signal to file watcher (already stopped?)");
        if (!watcher->wait_stopped(limits.watcher)) log().warn("File watcher did not stop within timeout");
    }

    // The running operation is told to end before the processor is asked to stop. A closed channel
    // is only logged, and the shutdown goes on.
    if (!control_sender.send(sc::processor_control_signal::CancelActiveOperation{""})) {
        log().warn("Failed to send CancelActiveOperation - control channel already closed");
    }
    if (!control_sender.send(sc::processor_control_signal::ShutdownRequest{})) {
        log().warn("Failed to send ShutdownRequest - control channel already closed");
    }
    log().info("Waiting for CommandProcessor to complete shutdown for {}", path);
    wait_for_processor();

    log().info("Saving commit graph cache for {}", path);
    {
        // Comes after the wait, so a processor that ended in time is no longer at work on the
        // repository. A shared lock is enough because saving only reads the graph. A failed save
        // is logged and does not stop the shutdown.
        std::shared_lock lock(commit_graph->mutex);
        if (auto error = commit_graph->graph.save_to_file(graph_file_); error) {
            log().error("Failed to save commit graph cache: {}", error.message());
        } else {
            log().info("Commit graph cache saved successfully");
        }
    }
    log().info("RepositoryContext shutdown complete for {}", path);
    {
        // The phase changes under the mutex the waiters use, so neither wait_shut_down nor a
        // second shutdown call can miss the wake-up that follows.
        std::lock_guard lock(shutdown_mutex_);
        phase_ = Phase::ShutDown;
    }
    shutdown_cv_.notify_all();
}

}  // namespace app::state_management
