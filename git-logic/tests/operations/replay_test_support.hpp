/*
 * Plays both sides of a rewrite: run_command starts a command through spawn_operation, then reads
 * its statuses on the calling thread and answers pauses through the action queue or the one-shot
 * cancel until the status queue closes. What it saw comes back as a RunRecord. Tests build
 * commands with cherry_pick and reorder, take a snapshot before the run and hand it to
 * expect_unchanged when the run should have changed nothing. For a run that succeeds,
 * describe_range gives a text per commit that holds no commit ids, so a rewritten history can be
 * compared with an expected one.
 */
#pragma once
// Running the history rewrites through the real runner on TempRepo folders, with the user's
// decisions scripted per pause, and the checks every rewrite test shares: what git says about
// the rewritten history, and a snapshot of everything a failed or cancelled rewrite must leave
// as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/history/commit_cache.hpp"
#include "git_logic/operations/bindings.hpp"
#include "test_support/temp_repo.hpp"

namespace replay_test {

namespace sc = shared_contracts;
namespace cc = shared_contracts::concurrency;
namespace ops = git_logic::operations;
using test_support::TempRepo;
using write_ops_test::oid;
using write_ops_test::Twin;

// What a scripted user does at a pause: the action to send, or nothing to cancel the run.
using Decide = std::function<std::optional<sc::UserAction>(const sc::processor_status::Paused&, int pause_index)>;

struct RunRecord {
    // Starts as Completed and is overwritten only when the task joins; after a failed join it
    // still reads Completed, and the failed expectation on the join is what reports the problem.
    ops::Result<ops::RunOutcome> result = ops::RunOutcome::Completed;
    std::vector<sc::processor_status::Paused> pauses;
    // Filled from Busy statuses that carry a progress value; a Busy without one leaves no trace
    // here.
    std::vector<sc::OperationProgress> progress;
    std::optional<ops::VolatileConflict> published;  // the conflict cache at the first pause
};

// Runs the command through spawn_operation exactly as the command processor does.
// With `cancel_first` the cancellation is requested before the run starts.
inline RunRecord run_command(const TempRepo& repo, sc::RepositoryCommand command, const Decide& decide = {},
                             bool cancel_first = false) {
    write_ops_test::isolate_libgit2_config();
    auto [status_tx, status_rx] = cc::bounded_queue<sc::ProcessorStatus>(ops::kStatusChannelCapacity);
    auto [action_tx, action_rx] = cc::bounded_queue<sc::UserAction>(ops::kUserActionChannelCapacity);
    auto [cancel_tx, cancel_rx] = cc::one_shot();
    // Shared with the runner, so that this side can read what was published while the run is still
    // paused.
    auto conflict_cache = std::make_shared<ops::VolatileConflictCache>();
    // Read now because the command is moved into spawn_operation below.
    const auto type = sc::operation_type_of(command);
    ops::RunnerSetup setup{ops::make_operation_metadata(type),
                           repo.path().string(),
                           {},
                           std::move(action_rx),
                           std::move(status_tx),
                           git_logic::history::make_commit_cache(),
                           conflict_cache,
                           std::move(cancel_rx),
                           1,
                           {}};
    // The optional marks whether the cancel is still unspent: sending consumes the sender, and
    // reset() then prevents a second send. Until then the sender has to stay alive, since the
    // runner takes a dropped sender as a cancellation at its next pause.
    std::optional<cc::OneShotSender<>> cancel(std::move(cancel_tx));
    if (cancel_first) {
        std::move(*cancel).send();
        cancel.reset();
    }
    auto task = ops::spawn_operation(std::move(command), std::move(setup));
    RunRecord record;
    // Runs until recv() yields nothing, which means that no sender is left. The local sender was
    // moved into the setup; a copy kept here would hold the queue open and the loop would never
    // end.
    for (;;) {
        auto status = status_rx.recv();
        if (!status) break;
        if (auto* busy = std::get_if<sc::processor_status::Busy>(&*status)) {
            if (busy->progress) record.progress.push_back(*busy->progress);
            continue;
        }
        auto* paused = std::get_if<sc::processor_status::Paused>(&*status);
        if (paused == nullptr) continue;
        record.pauses.push_back(*paused);
        // Taken before the decision goes out, because once the run resumes it may change the
        // cache.
        if (record.pauses.size() == 1) record.published = conflict_cache->snapshot();
        std::optional<sc::UserAction> action;
        // The pause was already pushed, so the first one gives size 1 and index 0. An empty
        // `decide` leaves the action unset, which cancels at the first pause.
        if (decide) action = decide(*paused, static_cast<int>(record.pauses.size()) - 1);
        if (action) {
            EXPECT_TRUE(action_tx.try_send(std::move(*action)).has_value());
        } else if (cancel) {
            std::move(*cancel).send();
            cancel.reset();
        }
    }
    // The queue has closed by now, so the join has no more statuses to wait for and only collects
    // the outcome.
    auto joined = task.join();
    EXPECT_TRUE(joined.has_value());
    if (joined) record.result = std::move(*joined);
    return record;
}

// The ids are taken over in the order given, with no sorting and no removal of duplicates. The
// target is a full reference name such as refs/heads/main.
inline sc::RepositoryCommand cherry_pick(const std::vector<std::string>& ids, std::string target) {
    sc::CherryPickArgs args;
    for (const auto& id : ids) args.commit_ids.push_back(oid(id));
    args.target_branch_ref = sc::BranchRef(std::move(target));
    return sc::repository_command::CherryPickCommits{std::move(args)};
}

// The placement text goes into the command as given, without a check here, so a test can also pass
// a value the operation should refuse.
inline sc::RepositoryCommand reorder(const std::vector<std::string>& ids, const std::string& target_commit,
                                     std::string placement, std::string target = "refs/heads/main") {
    sc::ReorderCommitsArgs args;
    for (const auto& id : ids) args.commit_ids_to_move.push_back(oid(id));
    args.target_commit_id = oid(target_commit);
    args.placement = std::move(placement);
    args.target_branch_ref = sc::BranchRef(std::move(target));
    return sc::repository_command::ReorderCommits{std::move(args)};
}

// "Generic: <text>" or "Git: <text>", the variant and its own text; other variants as displayed.
inline std::string failure_text(const sc::BackendError& e) {
    if (const auto* g = e.get_if<sc::BackendError::Generic>()) return "Generic: " + g->text;
    if (const auto* g = e.get_if<sc::BackendError::Git>()) return "Git: " + g->text;
    return e.display();
}

// Gives a fixed marker for any run that ended without an error, cancelled ones included, so a test
// can compare the text directly without first checking which side of the result is set.
inline std::string error_text(const RunRecord& r) {
    return r.result ? std::string("<no error>") : failure_text(r.result.error());
}

// Everything a rewrite that did not complete must leave as it was: references and HEAD, the
// index entries, every working-tree file byte for byte (untracked and ignored ones too) and
// the Git directory's operation state files.
struct RepoSnapshot {
    // One line per reference, its name and object id, so a moved, new or deleted reference changes
    // the text.
    std::string refs;
    // The raw bytes of HEAD: a branch checked out and the same commit detached differ here
    // although both resolve to one id.
    std::string head_file;
    // Mode, object id, stage and path of each entry; an unresolved conflict shows up as entries
    // with stages above 0.
    std::string index_entries;
    std::map<std::string, std::string> files;
    // Keyed by path below the Git directory, such as "MERGE_MSG" or "rebase-merge/done". A file
    // that is absent has no key, so one that appears or vanishes makes the maps differ.
    std::map<std::string, std::string> state_files;
    friend bool operator==(const RepoSnapshot&, const RepoSnapshot&) = default;
};

// Maps each path relative to `root` to a tagged content: "f:" for a plain file, "x:" for one its
// owner can execute, "-> " for a link, and a trailing slash on the key for a directory. An
// executable run.sh holding "hi" becomes run.sh with "x:hi", so a lost mode bit shows even when
// the bytes agree. A root that does not exist gives an empty map.
inline std::map<std::string, std::string> files_below(const std::filesystem::path& root,
                                                      const std::filesystem::path& skip = {}) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(root)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        // Leaves out the skipped directory itself and, by cancelling the pending descent,
        // everything below it. The paths are compared as written, so `skip` has to be built from
        // the same `root`.
        if (!skip.empty() && it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        const auto rel = std::filesystem::relative(it->path(), root).string();
        // Links are tested first because is_regular_file() and is_directory() follow them: a link
        // to a file would otherwise be recorded as a copy of its target, and a dangling one not at
        // all.
        if (it->is_symlink()) out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_regular_file()) {
            const auto perms = std::filesystem::status(it->path()).permissions();
            const bool exec = (perms & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
            out[rel] = (exec ? "x:" : "f:") + write_ops_test::file_bytes(it->path());
        } else if (it->is_directory()) out[rel + "/"] = "";
    }
    return out;
}

inline RepoSnapshot snapshot(const TempRepo& repo) {
    RepoSnapshot s;
    // for-each-ref lists what lies under refs/ and not HEAD, which is why HEAD is read on its own.
    s.refs = repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
    s.head_file = write_ops_test::file_bytes(repo.git_dir() / "HEAD");
    s.index_entries = repo.git({"ls-files", "-s"});
    // The .git folder stays out, since objects or log entries left by an abandoned run would
    // otherwise count as changes to the working tree.
    s.files = files_below(repo.path(), repo.path() / ".git");
    for (const char* name : {"CHERRY_PICK_HEAD", "MERGE_MSG", "MERGE_HEAD", "REVERT_HEAD", "ORIG_HEAD"}) {
        const auto p = repo.git_dir() / name;
        if (std::filesystem::exists(p)) s.state_files[name] = write_ops_test::file_bytes(p);
    }
    // A directory that does not exist adds nothing, so the usual case of no operation in progress
    // needs no check.
    for (const char* dir : {"sequencer", "rebase-merge", "rebase-apply"})
        for (auto& [rel, bytes] : files_below(repo.git_dir() / dir)) s.state_files[std::string(dir) + "/" + rel] = bytes;
    return s;
}

// Compares field by field instead of with ==, so a failure says which part of the repository
// changed and prints both values.
inline void expect_unchanged(const RepoSnapshot& before, const TempRepo& repo) {
    const RepoSnapshot after = snapshot(repo);
    EXPECT_EQ(after.refs, before.refs);
    EXPECT_EQ(after.head_file, before.head_file);
    EXPECT_EQ(after.index_entries, before.index_entries);
    EXPECT_EQ(after.files, before.files);
    EXPECT_EQ(after.state_files, before.state_files);
}

// What git says of each commit of a range, oldest first: tree, author, author date, number of
// parents, raw message, and the stable patch id.
inline std::vector<std::string> describe_range(const TempRepo& repo, const std::string& range) {
    std::vector<std::string> out;
    // rev-list gives the newest commit first, so --reverse puts the oldest in front. With
    // --first-parent, commits brought in by the side branch of a merge are not listed, while the
    // merge itself is.
    const auto ids = repo.git({"rev-list", "--reverse", "--first-parent", range});
    std::istringstream lines(ids);
    for (std::string id; std::getline(lines, id);) {
        if (id.empty()) continue;
        std::string d = repo.git({"show", "-s", "--format=%T|%an <%ae> %ad|%P|%B", "--date=raw", id});
        // Only the first three bars separate fields; the message comes last, so bars inside it do
        // no harm. An author name or address must not contain one.
        const auto first = d.find('|'), second = d.find('|', first + 1), third = d.find('|', second + 1);
        const std::string parents = d.substr(second + 1, third - second - 1);
        // %P separates parent ids with spaces: "a1 b2" has one space and counts as 2, a single id
        // counts as 1, and a root commit's empty field counts as 0.
        const auto parent_count = parents.empty() ? 0 : std::count(parents.begin(), parents.end(), ' ') + 1;
        // Replaces the parent ids with their number, as a rewrite changes the ids: "T|A|a1 b2|msg"
        // becomes "T|A|parents 2|msg".
        d = d.substr(0, second) + "|parents " + std::to_string(parent_count) + d.substr(third);
        auto patch = repo.git_result({"-c", "core.quotePath=false", "show", id});
        // patch-id reads the diff from standard input and prints the patch id followed by the
        // commit id. Only the first is kept, since the second changes with every rewrite. A commit
        // without a diff prints nothing and ends up with an empty patch id.
        const auto pid = test_support::run_process({"git", "patch-id", "--stable"},
                                                   [&] {
                                                       auto o = test_support::git_options(repo.path());
                                                       o.stdin_data = patch.out;
                                                       return o;
                                                   }());
        const std::string patch_id = pid.out.substr(0, pid.out.find(' '));
        out.push_back(d + "|patch " + patch_id);
    }
    return out;
}

inline std::string branch_tip(const TempRepo& repo, const std::string& ref) { return repo.git({"rev-parse", ref}); }

}  // namespace replay_test
