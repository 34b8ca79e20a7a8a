#pragma once
// Fetch and push against real servers on loopback: bare repositories served over file://
// and by `git http-backend` behind basic auth; the process-wide credential store replaced
// by an in-memory one; every run goes through the runner, as the command processor starts it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../operations/runner_test_support.hpp"
#include "auth_logic/account_credentials.hpp"
#include "auth_logic/credential_store.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/operations/bindings.hpp"
#include "shared_contracts/logging.hpp"
#include "test_support/git_http_server.hpp"
#include "test_support/temp_repo.hpp"

namespace remote_test {

using namespace git_logic::operations;
namespace sc = shared_contracts;
namespace cc = shared_contracts::concurrency;
namespace ts = test_support;

inline constexpr const char* kHttpUser = "tester";
inline constexpr const char* kHttpPassword = "s3cret-token";

// An in-memory credential store for the test's life.
struct MemoryCredentials {
    std::shared_ptr<auth_logic::InMemoryCredentialStore> store =
        std::make_shared<auth_logic::InMemoryCredentialStore>();
    MemoryCredentials() { auth_logic::set_credential_store(store); }
    ~MemoryCredentials() { auth_logic::set_credential_store(nullptr); }
    void put(const std::string& host, const std::string& user, const std::string& token) {
        ASSERT_TRUE(store->store(auth_logic::credential_user(host, user), token));
    }
};

// One run of a command through its bound operation, with the channels of a processor.
struct RunHandle {
    cc::QueueReceiver<sc::ProcessorStatus> status_rx;
    cc::QueueSender<sc::UserAction> action_tx;
    cc::OneShotSender<> cancel_tx;
    RunnerTask task;
};

inline RunHandle start_command(const std::filesystem::path& repo, sc::RepositoryCommand command,
                               std::vector<sc::AuthenticatedAccount> accounts) {
    git_logic::repository::ensure_libgit2();
    auto [status_tx, status_rx] = cc::bounded_queue<sc::ProcessorStatus>(kStatusChannelCapacity);
    auto [action_tx, action_rx] = cc::bounded_queue<sc::UserAction>(kUserActionChannelCapacity);
    auto [cancel_tx, cancel_rx] = cc::one_shot();
    const sc::OperationType type = std::visit(
        [](const auto& c) { return CommandOperationType<std::decay_t<decltype(c)>>::value; }, command);
    RunnerSetup setup{make_operation_metadata(type),
                      repo.string(),
                      std::move(accounts),
                      std::move(action_rx),
                      std::move(status_tx),
                      nullptr,
                      std::make_shared<VolatileConflictCache>(),
                      std::move(cancel_rx),
                      1,
                      {}};
    RunHandle handle{std::move(status_rx), std::move(action_tx), std::move(cancel_tx), {}};
    handle.task = spawn_operation(std::move(command), std::move(setup));
    return handle;
}

inline Result<RunOutcome> run_command(const std::filesystem::path& repo, sc::RepositoryCommand command,
                                      std::vector<sc::AuthenticatedAccount> accounts = {}) {
    auto handle = start_command(repo, std::move(command), std::move(accounts));
    auto joined = handle.task.join();
    if (!joined) return std::unexpected(sc::BackendError::terminal(joined.error().to_string()));
    return *joined;
}

inline sc::RepositoryCommand fetch(std::string remote = "origin") {
    return sc::repository_command::FetchFromRemote{sc::FetchArgs{std::move(remote)}};
}
inline sc::RepositoryCommand push(sc::PushMode mode = sc::PushMode::Default, bool set_upstream = false,
                                  std::string remote = "origin") {
    return sc::repository_command::PushToRemote{sc::PushArgs{mode, std::move(remote), set_upstream}};
}

// Loggers of the transfer: the two operations, the runner and the credential provider.
inline std::vector<spdlog::logger*> transfer_loggers() {
    return {&runner_logger(), &operation_logger(kFetchLogTarget), &operation_logger(kPushLogTarget),
            &shared_contracts::target_logger(auth_logic::kAuthServiceLogTarget)};
}

// A bare repository "<name>.git" under `root`, seeded from a work repository with two
// commits on main.
struct Upstream {
    ts::TempRepo work;
    std::filesystem::path bare;

    Upstream(const std::filesystem::path& root, const std::string& name = "r") {
        work.commit_file("a.txt", "one\n", "first");
        work.commit_file("b.txt", "two\n", "second");
        bare = root / (name + ".git");
        ts::git_in(root, {"clone", "-q", "--bare", work.path().string(), bare.string()});
        ts::git_in(bare, {"config", "http.receivepack", "true"});
        work.git({"remote", "add", "origin", bare.string()});
        work.git({"fetch", "-q", "origin"});
    }
    // A new commit on the upstream's `branch`, pushed there by git.
    std::string advance(const std::string& branch, const std::string& file) {
        work.checkout(branch);
        std::string id = work.commit_file(file, file + "\n", "change " + file);
        work.git({"push", "-q", "origin", "HEAD:refs/heads/" + branch});
        return id;
    }
    std::string rev(const std::string& rev) const {
        // "" when the upstream has no such reference.
        std::string out = ts::run_process({"git", "rev-parse", "--verify", "-q", rev}, ts::git_options(bare)).out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

// A clone of the upstream (made by git from the bare path), its origin then pointed at `url`.
struct Clone {
    ts::TempDir dir{"clone"};
    ts::TempRepo repo;

    Clone(const Upstream& upstream, const std::string& url) : repo(make(dir, upstream, url)) {}
    const std::filesystem::path& path() const { return repo.path(); }

private:
    static ts::TempRepo make(const ts::TempDir& dir, const Upstream& upstream, const std::string& url) {
        const auto path = dir.path() / "c";
        ts::git_in(dir.path(), {"clone", "-q", upstream.bare.string(), path.string()});
        ts::TempRepo repo = ts::TempRepo::at(path);
        repo.git({"remote", "set-url", "origin", url});
        return repo;
    }
};

inline std::string file_url(const std::filesystem::path& p) { return "file://" + p.string(); }

// Every reference of `repo` with its object, one a line.
inline std::string all_refs(const ts::TempRepo& repo) {
    return repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
}

// A transfer bound lowered so that a test reaches it in a moment, put back when the test ends (the
// shipped bound is far above any real server).
template <class Bound, Bound (*Get)(), void (*Set)(Bound)>
struct ScopedTransferBound {
    Bound saved = Get();
    explicit ScopedTransferBound(Bound bound) { Set(bound); }
    ~ScopedTransferBound() { Set(saved); }
    ScopedTransferBound(const ScopedTransferBound&) = delete;
    ScopedTransferBound& operator=(const ScopedTransferBound&) = delete;
};

}  // namespace remote_test
