#pragma once
// Running the commit-editing operations through the runner on repositories built with git, and
// what of a repository the tests compare with git's own result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/history/commit_cache.hpp"
#include "git_logic/operations/bindings.hpp"
#include "runner_test_support.hpp"

namespace commit_ops_test {

using namespace runner_test;
namespace rc = shared_contracts::repository_command;
namespace source = shared_contracts::content_source;
namespace action = shared_contracts::modification_action;
using write_ops_test::ScopedEnvironment;
using write_ops_test::Twin;

struct OperationRun {
    Result<RunOutcome> result;
    std::string op_key;
    std::vector<std::string> lines;  // the runner's and the given loggers' lines
    std::vector<sc::ProcessorStatus> statuses;
};

// Runs the command's operation through its binding to the end.
inline OperationRun run_operation(Harness& h, sc::RepositoryCommand command, std::vector<spdlog::logger*> loggers = {},
                                  git_logic::history::CommitCacheHandle cache = nullptr) {
    loggers.push_back(&runner_logger());
    ScopedLogCapture log(loggers);
    h.metadata = make_operation_metadata(sc::operation_type_of(command));
    auto setup = h.setup();
    setup.commit_cache = cache ? cache : git_logic::history::make_commit_cache();
    auto joined = spawn_operation(std::move(command), std::move(setup)).join();
    EXPECT_TRUE(joined.has_value());
    OperationRun run{joined ? std::move(*joined) : Result<RunOutcome>(RunOutcome::Completed), h.metadata.op_key,
                     log->lines(), {}};
    run.statuses = h.drain_statuses();
    return run;
}

// One call of prepare or execute outside the runner, on a handle of its own (for tests that
// change the repository between the two steps).
struct DirectContext {
    git_logic::repository::RepositoryHandle repo;
    git_logic::history::CommitCacheHandle cache = git_logic::history::make_commit_cache();
    StatusSender status_sender;
    sc::OperationMetadata metadata;
    std::vector<sc::AuthenticatedAccount> accounts;
    CancellationFlag flag;

    explicit DirectContext(const test_support::TempRepo& r) : repo(write_ops_test::open_repo(r.path())) {}
    ExecutionContext get() const { return {*repo, cache, status_sender, metadata, accounts, flag}; }
};

inline std::string error_text(const Result<RunOutcome>& r) { return r ? std::string("<success>") : r.error().display(); }

// The text of a Generic error; empty for anything else.
inline std::string generic_text(const Result<RunOutcome>& r) {
    if (r) return {};
    const auto* generic = r.error().get_if<sc::BackendError::Generic>();
    return generic ? generic->text : std::string();
}

// How many parents the commit has.
inline std::size_t parent_count(const test_support::TempRepo& repo, const std::string& rev) {
    std::istringstream parents(repo.git({"log", "-1", "--format=%P", rev}));
    std::size_t n = 0;
    for (std::string id; parents >> id;) ++n;
    return n;
}

// The operation state files git keeps in the Git directory, with their contents.
inline std::string state_files(const test_support::TempRepo& repo) {
    std::string out;
    const auto dir = repo.git_dir();
    for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "SQUASH_MSG", "AUTO_MERGE", "CHERRY_PICK_HEAD", "REVERT_HEAD",
                             "sequencer/todo", "sequencer/head", "sequencer/opts", "sequencer/abort-safety"}) {
        if (std::filesystem::exists(dir / name)) out += std::string(name) + ": " + write_ops_test::file_bytes(dir / name) + "\n";
    }
    return out;
}

// Everything of a repository a refused operation must leave alone.
inline std::string repository_snapshot(const test_support::TempRepo& repo) {
    return repo.git({"for-each-ref", "--format=%(refname) %(objectname)"}) + "\nHEAD " +
           repo.git_result({"rev-parse", "-q", "--verify", "HEAD"}).out +
           repo.git_result({"symbolic-ref", "-q", "HEAD"}).out + "\n" + repo.status_porcelain() + "\n" +
           write_ops_test::file_bytes(repo.git_dir() / "index") + "\n" + state_files(repo);
}

// A commit's message as its object holds it, byte for byte.
inline std::string message_bytes(const test_support::TempRepo& repo, const std::string& rev) {
    const std::string object = repo.git_result({"cat-file", "commit", rev}).out;
    const auto start = object.find("\n\n");
    return start == std::string::npos ? std::string() : object.substr(start + 2);
}

// What a new commit made by us and one made by git must share.
inline std::string commit_outcome(const test_support::TempRepo& repo) {
    return "tree " + repo.rev_parse("HEAD^{tree}") + "\nparents " + repo.git({"log", "-1", "--format=%P"}) +
           "\nmessage " + message_bytes(repo, "HEAD") + "\nhead " +
           repo.git_result({"symbolic-ref", "-q", "HEAD"}).out + "\nindex\n" + repo.git({"ls-files", "-s"}) +
           "\nstatus\n" + repo.status_porcelain() + "\nstate\n" + state_files(repo);
}

inline sc::ObjectId object_id(const std::string& hex) { return sc::ObjectId::from_hex(hex).value(); }

inline sc::FileModificationIntent whole(std::string path, std::optional<std::string> old_path = std::nullopt) {
    return {std::move(path), std::move(old_path), action::AddOrUpdate{source::FromWorkspace{}}};
}
inline sc::FileModificationIntent deletion(std::string path) { return {std::move(path), std::nullopt, action::Delete{}}; }
inline sc::FileModificationIntent from_source(std::string path, sc::ContentSource from) {
    return {std::move(path), std::nullopt, action::AddOrUpdate{std::move(from)}};
}

}  // namespace commit_ops_test
