#include "git_logic/operations/clone.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>

#include "auth_logic/account_credentials.hpp"
#include "git_logic/objects/object_readers.hpp"
#include "git_logic/operations/clone_source.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/remotes/connectivity.hpp"
#include "git_logic/remotes/remote_transfer.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/repository/remove_dir_all.hpp"
#include "git_logic/worktree/checkout.hpp"

namespace git_logic::operations {
namespace sc = shared_contracts;
namespace fs = std::filesystem;

namespace {

sc::BackendError generic(std::string text) { return sc::BackendError::generic(std::move(text)); }

struct RepositoryDeleter {
    void operator()(git_repository* r) const { git_repository_free(r); }
};

}  // namespace

// ---- steps -------------------------------------------------------------------

namespace {

float share(float from, float to, double done, double total) {
    if (total <= 0) return from;
    return from + (to - from) * static_cast<float>(std::min(1.0, done / total));
}

// "Counting objects:  45% (9/20)" → 0.45; nullopt without a percentage.
std::optional<double> percent_of(std::string_view line) {
    const auto pct = line.find('%');
    if (pct == std::string_view::npos) return std::nullopt;
    auto start = pct;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
    if (start == pct) return std::nullopt;
    unsigned value = 0;
    std::from_chars(line.data() + start, line.data() + pct, value);
    return std::min(100u, value) / 100.0;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == ',' || s.back() == '.')) s.remove_suffix(1);
    return s;
}

}  // namespace

CloneStep clone_step_for(const git_indexer_progress& p) {
    if (p.total_objects > 0 && p.received_objects < p.total_objects) {
        return {CloneStep::Kind::Receiving, fmt::format("Receiving objects: {}/{}", p.received_objects, p.total_objects),
                share(kClonePreparedAt, kCloneReceivedAt, p.received_objects, p.total_objects)};
    }
    if (p.total_objects > 0) {
        if (p.total_deltas > 0) {
            return {CloneStep::Kind::Resolving, fmt::format("Resolving deltas: {}/{}", p.indexed_deltas, p.total_deltas),
                    share(kCloneReceivedAt, kCloneResolvedAt, p.indexed_deltas, p.total_deltas)};
        }
        // The delta count is known only once every object is in; a pack without deltas is done.
        if (p.indexed_objects >= p.total_objects) {
            return {CloneStep::Kind::Resolving, fmt::format("Indexing objects: {}/{}", p.indexed_objects, p.total_objects),
                    kCloneResolvedAt};
        }
        return {CloneStep::Kind::Resolving, "Resolving deltas...", kCloneReceivedAt};
    }
    if (p.local_objects > 0)
        return {CloneStep::Kind::LocalObjects, fmt::format("Processing local objects: {}", p.local_objects), kClonePreparedAt};
    return {CloneStep::Kind::Connecting, "Connecting to remote...", 0.0f};
}

std::optional<CloneStep> clone_step_for_server_text(std::string_view text) {
    // The last complete line of the piece ("\r" rewrites a line in place, "\n" ends it).
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (const auto cut = text.find_last_of("\r\n"); cut != std::string_view::npos) text.remove_prefix(cut + 1);
    std::string_view line = trimmed(text);
    if (line.starts_with("remote: ")) line = trimmed(line.substr(8));
    struct Stage {
        std::string_view prefix;
        float from, to;
    };
    // Enumerating has no percentage; counting, then compressing fill the preparation's share.
    static constexpr Stage kStages[] = {
        {"Enumerating objects", 0.0f, 0.01f},
        {"Counting objects", 0.01f, 0.03f},
        {"Compressing objects", 0.03f, kClonePreparedAt},
    };
    for (const Stage& stage : kStages) {
        if (!line.starts_with(stage.prefix)) continue;
        const auto pct = percent_of(line);
        return CloneStep{CloneStep::Kind::Connecting, std::string(line),
                         pct ? share(stage.from, stage.to, *pct, 1.0) : stage.from};
    }
    return std::nullopt;
}

CloneStep clone_checkout_step(std::size_t completed, std::size_t total) {
    return {CloneStep::Kind::CheckingOut, fmt::format("Checking out files: {}/{}", completed, total),
            share(kCloneResolvedAt, 1.0f, static_cast<double>(completed), static_cast<double>(total))};
}

CloneStep CloneProgressMap::forward(CloneStep step) {
    step.fraction = std::max(step.fraction, shown_);
    shown_ = step.fraction;
    return step;
}

CloneStep CloneProgressMap::started() { return forward({CloneStep::Kind::Initializing, "Initializing clone...", 0.0f}); }

std::optional<CloneStep> CloneProgressMap::server_text(std::string_view text) {
    auto step = clone_step_for_server_text(text);
    if (!step) return std::nullopt;
    return forward(std::move(*step));
}

CloneStep CloneProgressMap::transfer(const git_indexer_progress& progress) { return forward(clone_step_for(progress)); }

CloneStep CloneProgressMap::checkout(std::size_t completed, std::size_t total) {
    return forward(clone_checkout_step(completed, total));
}

CloneStep CloneProgressMap::completed() { return forward({CloneStep::Kind::Completed, "Clone completed", 1.0f}); }

// ---- the clone job --------------------------------------------------------------------------

std::optional<std::string> clone_url_refusal(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) return "Invalid URL: the URL contains a NUL byte";
    return std::nullopt;
}

CloneTestHooks& clone_test_hooks() {
    static CloneTestHooks hooks;
    return hooks;
}

namespace {

void reach(ClonePhase phase, const CancellationFlag& token) {
    if (const auto& hook = clone_test_hooks().at_phase) hook(phase, token);
}

}  // namespace

sc::Result<void> clone_repository_blocking(const CloneRequest& request,
                                           const std::function<void(const CloneStep&)>& report) {
    if (auto refusal = clone_url_refusal(request.url)) return std::unexpected(generic(std::move(*refusal)));
    if (request.token.is_set()) return std::unexpected(generic(std::string(kCloneCancelledText)));
    if (auto refusal = local_clone_source_refusal(request.url))
        return std::unexpected(generic("Clone failed: " + *refusal));
    CloneProgressMap progress;
    report(progress.started());

    repository::ensure_libgit2();
    // Credentials (the signed-in account's token for the host, SSH keys for ssh remotes), host
    // key and certificate checks, and cancellation in every progress callback.
    remotes::RemoteTransfer transfer(request.log_target, request.accounts, request.token, request.url);
    bool fetching = false;
    transfer.on_transfer_counts([&](const git_indexer_progress& stats) {
        if (!std::exchange(fetching, true)) reach(ClonePhase::Fetching, request.token);
        report(progress.transfer(stats));
    });
    transfer.on_server_messages([&](std::string_view text) {
        if (auto step = progress.server_text(text)) report(*step);
    });

    git_clone_options options;
    git_clone_options_init(&options, GIT_CLONE_OPTIONS_VERSION);
    options.fetch_opts.callbacks = transfer.callbacks();
    // A local path is fetched as any remote is, through our own local transport: libgit2's local
    // clone would copy or hard-link the source's objects folder, following its links.
    options.local = GIT_CLONE_NO_LOCAL;
    // libgit2 fetches and sets up the references only: its checkout would write through a link
    // in the tree and hold a large blob whole. The files are written below, by our own writer.
    options.checkout_opts.checkout_strategy = GIT_CHECKOUT_NONE;
    // The new repository's objects are read, and its pack written, by our own object database.
    options.repository_cb = objects::init_repository_with_readers;

    git_repository* raw = nullptr;
    const int rc = git_clone(&raw, request.url.c_str(), request.target_path.c_str(), &options);
    std::unique_ptr<git_repository, RepositoryDeleter> cloned(raw);
    if (rc < 0) {
        const sc::GitError error = sc::GitError::last(rc);
        if (rc == GIT_EUSER || transfer.cancelled()) return std::unexpected(generic(std::string(kCloneCancelledText)));
        if (std::string stalled = transfer.stall_text(); !stalled.empty())
            return std::unexpected(generic("Clone failed: " + stalled));
        if (auto missing = remotes::local_clone_source_not_a_repository(request.url))
            return std::unexpected(generic("Clone failed: " + *missing));
        return std::unexpected(generic("Clone failed: " + auth_logic::redact_url_userinfo(error.text())));
    }
    cloned.reset();
    // From here on libgit2 is done: what failed or was cancelled leaves no Git directory either,
    // so that a folder that was there before the clone is left as empty as it was.
    std::optional<repository::RepositoryHandle> repository;
    // HEAD's top names, looked up in the new working tree while the references are checked.
    std::unique_ptr<worktree::TopNameLookAhead> look_ahead;
    const auto failed = [&](std::string text) -> sc::Result<void> {
        look_ahead.reset();  // stopped and joined
        repository.reset();
        if (auto removed = repository::remove_dir_all(fs::path(request.target_path) / ".git"))
            operation_logger(request.log_target)
                .error("Failed to remove the Git directory of the failed clone: {}", removed.message());
        return std::unexpected(generic(std::move(text)));
    };
    reach(ClonePhase::Fetched, request.token);
    if (request.token.is_set()) return failed(std::string(kCloneCancelledText));
    // The new repository as every other reader and writer opens it (our own object readers).
    auto opened = repository::open_repository(request.target_path);
    if (!opened) return failed("Clone failed: " + opened.error().text());
    repository.emplace(std::move(*opened));
    // Begun now, from HEAD's tree as it is stored (only its names are held), so that they are
    // done, or nearly, when the checkout begins: the folder's first file waits for them. The
    // checkout takes them over only if HEAD's tree is still the one they look up.
    look_ahead = worktree::begin_head_look_ahead(repository->get());
    // Every reference of the new repository is a new tip: each must reach only objects the
    // server sent, before the checkout reads any of them (git's check_connected).
    reach(ClonePhase::Connectivity, request.token);
    const remotes::Connectivity connected = remotes::check_connected(
        *repository->get(), remotes::reference_tips(*repository->get()), {}, request.token);
    if (connected.cancelled) return failed(std::string(kCloneCancelledText));
    if (connected.missing)
        return failed("Clone failed: " + remotes::missing_objects_text(
                                             auth_logic::redact_url_userinfo(request.url), *connected.missing));
    // The writer puts the working tree back to nothing when it fails or is cancelled.
    bool checking_out = false;
    const auto on_step = [&](std::size_t completed, std::size_t total) {
        if (completed > 0 && !std::exchange(checking_out, true)) reach(ClonePhase::CheckingOut, request.token);
        report(progress.checkout(completed, total));
    };
    if (auto written = worktree::check_out_into_empty_worktree(repository->get(), on_step, &request.token,
                                                                 std::move(look_ahead));
        !written) {
        if (worktree::is_write_cancelled(written.error())) return failed(std::string(kCloneCancelledText));
        return failed("Clone failed: " + written.error().display());
    }
    // A cancellation after the last file landed and the index was written comes too late: the
    // clone is whole, as git's would be.
    report(progress.completed());
    return {};
}

}  // namespace git_logic::operations
