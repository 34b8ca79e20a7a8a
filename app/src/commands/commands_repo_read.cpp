/*
 * Answers the page's read-only repository requests: changed files, commit details, history pages
 * and three kinds of diff. A handler takes its arguments, checks ids and paths, and then passes
 * the git work to a job pool, so malformed input is refused before a job starts. The finished
 * result is turned into JSON back in the handler. Diff commands share one pool and the other reads
 * use a second one, chosen at installation. Most commands go through run_blocking_read, which
 * supplies repository, commit cache and path; the in-memory conflict diff copies its data out of
 * the conflict cache and opens the repository itself.
 */
#include "app/commands/commands_repo_read.hpp"

#include <chrono>
#include <mutex>

#include "app/commands/command_args.hpp"
#include "app/logging.hpp"
#include "app/state_management/repository_context.hpp"
#include "git_logic/diff/range_file_list.hpp"
#include "git_logic/history/history_page.hpp"
#include "git_logic/history/load_commits.hpp"
#include "git_logic/worktree/page_path_check.hpp"
#include "shared_contracts/utf8.hpp"

namespace app::commands {
namespace sc = shared_contracts;
namespace sm = app::state_management;
namespace {

using Outcome = std::expected<boost::json::value, Refusal>;

spdlog::logger& log() { return target_logger(kRepoReadLogTarget); }

// The prefix is put directly in front of the parser's own error, so it has to bring its separator
// along, as "Invalid OID: " does.
std::expected<sc::ObjectId, sc::BackendError> parse_id(std::string_view text, std::string_view prefix) {
    auto id = sc::ObjectId::from_hex(text);
    if (!id) return std::unexpected(sc::BackendError::generic(fmt::format("{}{}", prefix, id.error())));
    return *id;
}

// Two layers of result: the outer one says whether the text was valid, the inner one whether there
// was a text. An absent text is therefore a success holding an empty optional, while a text that
// is present but empty still goes through the parser.
std::expected<std::optional<sc::ObjectId>, sc::BackendError> parse_optional_id(const std::optional<std::string>& text,
                                                                                std::string_view prefix) {
    if (!text) return std::optional<sc::ObjectId>{};
    auto id = parse_id(*text, prefix);
    if (!id) return std::unexpected(std::move(id.error()));
    return std::optional<sc::ObjectId>(*id);
}

// Uses the steady clock because it never runs backwards; a change of the system time during a diff
// cannot distort the figure.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Guards diff_hook, which set_diff_job_hook replaces while diff jobs may be reading it from other
// threads.
std::mutex diff_hook_mutex;
std::function<void()> diff_hook;

// Copies the hook under the lock and calls the copy after the lock is released. A hook that itself
// calls set_diff_job_hook would otherwise lock the same non-recursive mutex twice, and a slow hook
// would hold up the other diff jobs. The price is that a job may still call a hook that has just
// been replaced.
void run_diff_job_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(diff_hook_mutex);
        hook = diff_hook;
    }
    if (hook) hook();
}

// A diff computed in the read frame with its two timing lines.
sc::Result<git_logic::diff::FileDiff> timed_diff(git_repository* repository, const git_logic::diff::FileDiffRequest& request,
                                    std::string_view what, std::string_view path, std::string_view done_line) {
    // Runs before the start time is taken, so time spent in the hook is not part of the logged
    // duration.
    run_diff_job_hook();
    log().debug("[Blocking Task] Computing {} for {}", what, path);
    const auto start = std::chrono::steady_clock::now();
    auto diff = git_logic::diff::compute_file_diff(repository, request);
    // fmt::runtime is needed because the format string arrives as a parameter and cannot be
    // checked at compile time. The caller must pass a line with one placeholder that suits a
    // double: with {:.2f}, 12.3456 is logged as 12.35. A failed diff gets no completion line.
    if (diff) log().debug(fmt::runtime(done_line), elapsed_ms(start));
    return diff;
}

// Common tail of the diff commands, reached once the job has returned. Encoding may place a large
// text in the blob store, which is why it needs the state and not just the diff.
Outcome diff_reply(const sm::GlobalAppState& state, sc::Result<git_logic::diff::FileDiff> diff) {
    if (!diff) return std::unexpected(std::move(diff.error()));
    return json_value_of(encode_diff_response(std::move(*diff), *state.services->blob_store));
}

// All arguments are taken before the ids are parsed, so a missing argument is reported ahead of a
// malformed id. Without a page token the walk receives an empty optional.
Outcome history_page(const sm::GlobalAppState& state, ReadJobPool& pool, const CallArgs& args) {
    auto start_text = args.take<std::string>("startCommitOid");
    if (!start_text) return std::unexpected(start_text.error());
    auto page_size = args.take<std::uint64_t>("pageSize");
    if (!page_size) return std::unexpected(page_size.error());
    auto token_text = args.take_optional<std::string>("pageToken");
    if (!token_text) return std::unexpected(token_text.error());

    auto start = parse_id(*start_text, "Invalid start commit OID: ");
    if (!start) return std::unexpected(std::move(start.error()));
    auto token = parse_optional_id(*token_text, "Invalid page token OID: ");
    if (!token) return std::unexpected(std::move(token.error()));

    // The handle is copied out of the active context, which goes out of scope with the if
    // statement, and the job captures its own copy. With no active repository the handle stays
    // default-constructed.
    git_logic::history::HistoryWalkCacheHandle walks;
    if (auto context = state.repository_manager->active_context()) walks = context->history_walks;
    auto page = run_blocking_read<sc::CommitHistoryPage>(
        state, pool,
        [walks, start = *start, page_size = *page_size, token = *token](git_repository* repository,
                                                                        git_logic::history::CommitCache& cache, const std::string&) {
            return git_logic::history::get_commit_history_page(repository, cache, walks.get(), start, page_size, token);
        },
        args.stop());
    if (!page) return std::unexpected(std::move(page.error()));
    // The map is derived from the commits the job has just put in the page, so this has to come
    // after the job and before the page is turned into JSON.
    page->avatar_map =
        sm::build_avatar_map(page->hydrated_commits, *state.services->author_cache, *state.services->persistence);
    return json_value_of(*page);
}

Outcome commit_details(const sm::GlobalAppState& state, ReadJobPool& pool, const CallArgs& args) {
    auto texts = args.take<std::vector<std::string>>("ids");
    if (!texts) return std::unexpected(texts.error());
    std::vector<sc::ObjectId> ids;
    ids.reserve(texts->size());
    // One malformed id refuses the whole request, and no commit is loaded. Order and duplicates
    // are passed on just as the page sent them.
    for (const auto& text : *texts) {
        auto id = parse_id(text, "Invalid OID: ");
        if (!id) return std::unexpected(std::move(id.error()));
        ids.push_back(*id);
    }
    auto commits = run_blocking_read<std::vector<sc::CachedCommit>>(
        state, pool,
        [ids = std::move(ids)](git_repository* repository, git_logic::history::CommitCache& cache,
                               const std::string&) -> sc::Result<std::vector<sc::CachedCommit>> {
            auto shared = git_logic::history::load_commits(repository, cache, ids);
            if (!shared)
                return std::unexpected(
                    sc::BackendError::generic(fmt::format("Failed to load commits: {}", shared.error().display())));
            std::vector<sc::CachedCommit> out;
            out.reserve(shared->size());
            // The loaded records are reached through pointers; dereferencing them here copies the
            // commits, so the response has its own values to move and serialize.
            for (const auto& record : *shared) out.push_back(*record);
            return out;
        },
        args.stop());
    if (!commits) return std::unexpected(std::move(commits.error()));
    sc::CommitDetailsResponse response;
    // Must come before the next line: once the commits are moved into the response, *commits can
    // no longer be relied on to hold them.
    response.avatar_map = sm::build_avatar_map(*commits, *state.services->author_cache, *state.services->persistence);
    response.commits = std::move(*commits);
    return json_value_of(response);
}

Outcome file_list(const sm::GlobalAppState& state, ReadJobPool& pool, const CallArgs& args) {
    auto start_text = args.take_optional<std::string>("startOid");
    if (!start_text) return std::unexpected(start_text.error());
    auto end_text = args.take<std::string>("endOid");
    if (!end_text) return std::unexpected(end_text.error());
    auto renames = args.take<bool>("detectRenames");
    if (!renames) return std::unexpected(renames.error());

    auto start = parse_optional_id(*start_text, "Invalid start OID: ");
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = parse_id(*end_text, "Invalid end OID: ");
    if (!end) return std::unexpected(std::move(end.error()));

    auto files = run_blocking_read<std::vector<sc::ChangedFile>>(
        state, pool,
        [start = *start, end = *end, renames = *renames](git_repository*, git_logic::history::CommitCache&, const std::string& path) {
            // Works from the repository path; the open handle and the commit cache that the job is
            // offered are left alone.
            return git_logic::diff::get_file_list_for_range(path, start, end, renames);
        },
        args.stop());
    if (!files) return std::unexpected(std::move(files.error()));
    return json_value_of(*files);
}

Outcome historical_diff(const sm::GlobalAppState& state, ReadJobPool& pool, const CallArgs& args) {
    auto start_text = args.take_optional<std::string>("startOid");
    if (!start_text) return std::unexpected(start_text.error());
    auto end_text = args.take<std::string>("endOid");
    if (!end_text) return std::unexpected(end_text.error());
    auto file_path = args.take<std::string>("filePath");
    if (!file_path) return std::unexpected(file_path.error());
    // A renamed file's path in the start commit.
    auto old_file_path = args.take_optional<std::string>("oldFilePath");
    if (!old_file_path) return std::unexpected(old_file_path.error());
    log().debug("get_historical_diff called with start_oid: {}, end_oid: {}, file_path: {}",
                start_text->value_or("<none>"), *end_text, *file_path);

    auto start = parse_optional_id(*start_text, "Invalid start OID: ");
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = parse_id(*end_text, "Invalid end OID: ");
    if (!end) return std::unexpected(std::move(end.error()));
    // Both paths come from the page, so both pass the same check before they enter the request.
    // The old path is optional: *old_file_path is the optional itself and **old_file_path the
    // string inside it, which may only be read once the optional is known to be filled.
    if (auto checked = git_logic::worktree::check_page_path(*file_path); !checked) return std::unexpected(std::move(checked.error()));
    if (*old_file_path)
        if (auto checked = git_logic::worktree::check_page_path(**old_file_path); !checked)
            return std::unexpected(std::move(checked.error()));

    const git_logic::diff::FileDiffRequest request = git_logic::diff::file_diff_request::Historical{*file_path, *start, *end, *old_file_path};
    return diff_reply(state, run_blocking_read<git_logic::diff::FileDiff>(
                                 state, pool,
                                 [request, file_path = *file_path](git_repository* repository, git_logic::history::CommitCache&,
                                                                   const std::string&) {
                                     return timed_diff(repository, request, "historical diff", file_path,
                                                       "[Blocking Task] Computed historical diff in {:.2f}ms");
                                 },
                                 args.stop()));
}

// Follows the same route as historical_diff, but the request names a file and no commits. The two
// texts given to timed_diff only set the wording of the log lines.
Outcome workspace_diff(const sm::GlobalAppState& state, ReadJobPool& pool, const CallArgs& args) {
    auto head = args.take<std::string>("headOid");
    if (!head) return std::unexpected(head.error());
    auto file_path = args.take<std::string>("filePath");
    if (!file_path) return std::unexpected(file_path.error());
    log().debug("get_workspace_diff called with head_oid: {}, file_path: {}", *head, *file_path);
    if (auto checked = git_logic::worktree::check_page_path(*file_path); !checked) return std::unexpected(std::move(checked.error()));

    const git_logic::diff::FileDiffRequest request = git_logic::diff::file_diff_request::Workspace{*file_path};
    return diff_reply(state, run_blocking_read<git_logic::diff::FileDiff>(
                                 state, pool,
                                 [request, file_path = *file_path](git_repository* repository, git_logic::history::CommitCache&,
                                                                   const std::string&) {
                                     return timed_diff(repository, request, "workspace diff", file_path,
                                                       "[Blocking Task] Computed diff in {:.2f}ms");
                                 },
                                 args.stop()));
}

// Unlike the other diffs this one depends on short-lived state: the conflict cache holds at most
// one conflict, and the operation key ties the request to it. If the page asks with key "a" while
// the cache holds "b", the call is refused with both keys in the message and no diff of the wrong
// operation is shown.
Outcome conflict_diff(const sm::GlobalAppState& state, ReadJobPool& pool, const CallArgs& args) {
    auto op_key = args.take<std::string>("opKey");
    if (!op_key) return std::unexpected(op_key.error());
    auto file_path = args.take<std::string>("filePath");
    if (!file_path) return std::unexpected(file_path.error());
    log().debug("get_in_memory_conflict_diff called with op_key: {}, file_path: {}", *op_key, *file_path);
    if (auto checked = git_logic::worktree::check_page_path(*file_path); !checked) return std::unexpected(std::move(checked.error()));

    auto context = state.repository_manager->active_context();
    if (!context) return std::unexpected(sc::BackendError::generic("RepositoryNotOpen"));
    auto found = context->conflict_cache->read(
        [&](const std::optional<git_logic::operations::VolatileConflict>& entry)
            -> sc::Result<git_logic::diff::file_diff_request::InMemoryConflict> {
            if (!entry) return std::unexpected(sc::BackendError::generic("No in-memory conflict is currently active"));
            if (entry->op_key != *op_key)
                return std::unexpected(sc::BackendError::generic(
                    fmt::format("Operation key mismatch: expected '{}', found '{}'", *op_key, entry->op_key)));
            // The first record whose current path equals the requested one is used. A file the
            // operation did not change has no record and falls through to the error below.
            for (const auto& record : entry->changed_files) {
                if (record.file.path == *file_path)
                    return git_logic::diff::file_diff_request::InMemoryConflict{record, entry->original_parent_oid,
                                                                   entry->commit_being_applied_oid};
            }
            return std::unexpected(
                sc::BackendError::generic(fmt::format("Conflict data for file '{}' not found", *file_path)));
        });
    if (!found) return std::unexpected(std::move(found.error()));
    // The path has to be copied before the reset, since it lives in the context. Letting go of the
    // context here means that this call does not hold it for as long as the diff runs.
    const std::string path = context->path;
    context.reset();

    const git_logic::diff::FileDiffRequest request = std::move(*found);
    return diff_reply(state, pool.run<git_logic::diff::FileDiff>(
                                 [path, request]() -> sc::Result<git_logic::diff::FileDiff> {
                                     // Called directly because this job does not pass through
                                     // timed_diff, which runs the hook for the other two diffs.
                                     run_diff_job_hook();
                                     // Opened inside the job, so the libgit2 handle is created and
                                     // used on the same thread and is released when the job
                                     // returns.
                                     auto repository = git_logic::repository::open_repository(path);
                                     if (!repository)
                                         return std::unexpected(sc::BackendError::git(repository.error().text()));
                                     return git_logic::diff::compute_file_diff(repository->get(), request);
                                 },
                                 "Blocking task for in-memory diff generation failed", args.stop()));
}

using ReadCommand = Outcome (*)(const sm::GlobalAppState&, ReadJobPool&, const CallArgs&);

}  // namespace

// An empty function turns the hook off, since run_diff_job_hook tests its copy before calling it.
void set_diff_job_hook(std::function<void()> hook) {
    std::lock_guard lock(diff_hook_mutex);
    diff_hook = std::move(hook);
}

// A path may contain bytes that are not valid UTF-8; the lossy conversion lets it appear in the
// message all the same.
sc::BackendError open_failure(std::string_view path, const sc::GitError& error) {
    return sc::BackendError::generic(fmt::format("Failed to open repository: {}: {}", sc::utf8_lossy(path), error.text()));
}

void install_read_commands(host::CommandDispatcher& dispatcher, sm::GlobalAppStateHandle state,
                           std::shared_ptr<ReadJobPool> reads, std::shared_ptr<ReadJobPool> diffs) {
    // One row per command. The flag picks the pool, which keeps long diffs from taking the places
    // of the other reads when the caller passes two distinct pools.
    struct Entry {
        std::string_view name;
        ReadCommand command;
        bool diff;
    };
    const Entry commands[] = {
        {"get_file_list_for_range", &file_list, false},
        {"get_commit_details", &commit_details, false},
        {"get_commit_history_page", &history_page, false},
        {"get_historical_diff", &historical_diff, true},
        {"get_workspace_diff", &workspace_diff, true},
        {"get_in_memory_conflict_diff", &conflict_diff, true},
    };
    for (const auto& entry : commands) {
        auto pool = entry.diff ? diffs : reads;
        // The function pointer is copied into the handler because the table is a local array and
        // is gone once this function returns. The state and pool handles are captured by value for
        // the same reason: the handler runs later.
        dispatcher.set_handler(entry.name, make_handler([state, pool, command = entry.command](const CallArgs& args) {
                                   return command(*state, *pool, args);
                               }));
    }
}

}  // namespace app::commands
