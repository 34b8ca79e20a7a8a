// Fetch and push from servers that stop answering: one that accepts and never sends, one
// that sends the start of an answer, and relays in front of real servers (git http-backend,
// OpenSSH) that stop in the middle of the pack. Every transfer runs with the limit as shipped
// until the server reports that it has stopped; then either the limit is lowered, and the
// transfer ends with the stall error and nothing changed, or it is cancelled. So a slow
// machine never looks like a stalled server. Completion is what is asserted; the bounded
// waits only guard against a hang.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <random>

#include "git_logic/remotes/transfer_socket.hpp"
#include "remote_test_support.hpp"
#include "test_support/ssh_server.hpp"
#include "test_support/stalling_server.hpp"

using namespace remote_test;
using namespace git_logic::remotes;
using namespace std::chrono_literals;

namespace {

constexpr auto kLoweredLimit = 1000ms;
// Only against a hang: beyond the shipped limit, so that a working transfer taken for a
// stalled one fails with the stall error rather than here; a minute above three stall limits
// (longer than the shared guard, still under ctest's limit).
constexpr std::chrono::milliseconds kHangGuard = 3 * kDefaultTransferStallLimit + std::chrono::minutes(1);
static_assert(kHangGuard > 3 * kDefaultTransferStallLimit);
const sc::AuthenticatedAccount kLoopbackAccount{"127.0.0.1", kHttpUser};

// Puts the limit back as it was when the scope ends.
struct ScopedStallLimit {
    std::chrono::milliseconds saved = transfer_stall_limit();
    ~ScopedStallLimit() { set_transfer_stall_limit(saved); }
};

// Bytes no compression shrinks, so that a pack of them is large on the wire.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

enum class Kind { Fetch, Push };
const char* kind_name(Kind k) { return k == Kind::Fetch ? "fetch" : "push"; }

// Servers of every kind, an upstream with a large new commit to fetch, and a clone with a
// large new branch to push.
struct StallingServers : ::testing::Test {
    ts::TempDir root{"served"};
    Upstream upstream{root.path()};
    ts::GitHttpServer http{root.path(), kHttpUser, kHttpPassword};
    MemoryCredentials credentials;
    ts::TempDir keys{"keys"};
    ts::SshKey key = ts::make_ssh_key(keys.path(), "key");
    ts::SshServer sshd{{key}};
    ts::SshAgent agent{{key}};
    std::optional<ts::SshClientEnvironment> client;
    Clone ours{upstream, file_url(upstream.bare)};
    std::string tracking_before;

    StallingServers() {
        credentials.put("127.0.0.1", kHttpUser, kHttpPassword);
        client.emplace(agent.socket());
        tracking_before = ours.repo.rev_parse("refs/remotes/origin/main");
        upstream.advance("main", "small.txt");
        upstream.work.write_file("large.bin", noise(2 << 20, 1));
        upstream.work.commit_all("large upstream");
        upstream.work.git({"push", "-q", "origin", "HEAD:refs/heads/main"});
        ours.repo.git({"checkout", "-q", "-b", "topic"});
        ours.repo.git({"config", "push.default", "current"});  // a new branch goes by its own name
        ours.repo.write_file("ours.bin", noise(2 << 20, 2));
        ours.repo.commit_all("large ours");
    }

    // Points origin at `url`; for an SSH relay, trusts the server's host key under the relay's port.
    void use(const std::string& url, std::optional<std::uint16_t> ssh_port = std::nullopt) {
        ours.repo.git({"remote", "set-url", "origin", url});
        if (ssh_port)
            client->write_known_hosts("[127.0.0.1]:" + std::to_string(*ssh_port) + " " + sshd.host_key().public_line() +
                                      "\n");
    }
    std::string git_url(std::uint16_t port) const { return "git://127.0.0.1:" + std::to_string(port) + "/r.git"; }
    std::string http_url(std::uint16_t port) const { return "http://127.0.0.1:" + std::to_string(port) + "/r.git"; }
    std::string ssh_url(std::uint16_t port) const {
        return "ssh://" + sshd.user() + "@127.0.0.1:" + std::to_string(port) + upstream.bare.string();
    }

    sc::RepositoryCommand command(Kind k) const { return k == Kind::Fetch ? fetch() : push(); }

    // Runs the command; fails the test (instead of hanging) when it has not ended in time.
    Result<RunOutcome> run_bounded(Kind k, const std::function<void(RunHandle&)>& meanwhile = {}) {
        auto handle = start_command(ours.path(), command(k), {kLoopbackAccount});
        if (meanwhile) meanwhile(handle);
        auto joined = std::async(std::launch::async, [&] { return handle.task.join(); });
        if (joined.wait_for(kHangGuard) != std::future_status::ready) {
            ADD_FAILURE() << "the transfer did not end";
            std::abort();  // a hung transfer cannot be joined; end here rather than hang the run
        }
        auto result = joined.get();
        if (!result) return std::unexpected(sc::BackendError::terminal(result.error().to_string()));
        return *result;
    }

    void expect_nothing_changed() {
        EXPECT_EQ(ours.repo.rev_parse("refs/remotes/origin/main"), tracking_before);
        EXPECT_EQ(upstream.rev("refs/heads/topic"), "");
    }
};

// How the server misbehaves, and the URL that reaches it.
struct Misbehaviour {
    std::string name;
    std::function<ts::StallingServer(StallingServers&)> start;
    std::function<void(StallingServers&, std::uint16_t)> use;
    bool mid_transfer = false;  // the server stops after a part of the pack

    // Waits until the server has stopped passing anything on: a relay has reported it, or
    // another server has accepted the connection.
    bool wait_until_stopped(ts::StallingServer& server) const {
        return mid_transfer ? server.wait_for_stall() : server.wait_for_connection();
    }
};

std::vector<Misbehaviour> misbehaviours() {
    return {
        {"git:// accepts and never answers", [](auto&) { return ts::StallingServer::silent(); },
         [](auto& f, auto port) { f.use(f.git_url(port)); }},
        {"git:// sends part of a reference advertisement",
         [](auto&) { return ts::StallingServer::sending_only("0100ab"); }, [](auto& f, auto port) { f.use(f.git_url(port)); }},
        {"http accepts and never answers", [](auto&) { return ts::StallingServer::silent(); },
         [](auto& f, auto port) { f.use(f.http_url(port)); }},
        {"http sends part of the headers",
         [](auto&) { return ts::StallingServer::sending_only("HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\n"); },
         [](auto& f, auto port) { f.use(f.http_url(port)); }},
        {"http-backend stops in the middle of the pack",
         [](auto& f) { return ts::StallingServer::relaying(f.http.port(), 256 << 10); },
         [](auto& f, auto port) { f.use(f.http_url(port)); }, true},
        {"ssh accepts and never answers", [](auto&) { return ts::StallingServer::silent(); },
         [](auto& f, auto port) { f.use(f.ssh_url(port)); }},
        {"sshd stops in the middle of the pack",
         [](auto& f) { return ts::StallingServer::relaying(f.sshd.port(), 256 << 10); },
         [](auto& f, auto port) { f.use(f.ssh_url(port), port); }, true},
    };
}

}  // namespace

TEST_F(StallingServers, AStalledTransferEndsWithTheStallErrorAndChangesNothing) {
    ASSERT_EQ(transfer_stall_limit(), kDefaultTransferStallLimit);
    const sc::BackendError stalled = sc::BackendError::NetworkError{stalled_transfer_text("127.0.0.1", kLoweredLimit)};
    for (const auto& m : misbehaviours()) {
        for (Kind k : {Kind::Fetch, Kind::Push}) {
            SCOPED_TRACE(m.name + " / " + kind_name(k));
            ts::StallingServer server = m.start(*this);
            m.use(*this, server.port());
            ScopedStallLimit restore;
            auto r = run_bounded(k, [&](RunHandle&) {
                ASSERT_TRUE(m.wait_until_stopped(server));
                set_transfer_stall_limit(kLoweredLimit);  // applies to the transfer under way
            });
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), stalled) << r.error();
            expect_nothing_changed();
        }
    }
}

TEST_F(StallingServers, CancellingAWaitingTransferEndsIt) {
    ASSERT_EQ(transfer_stall_limit(), kDefaultTransferStallLimit);  // as shipped: only the cancellation ends it
    for (const auto& m : misbehaviours()) {
        for (Kind k : {Kind::Fetch, Kind::Push}) {
            SCOPED_TRACE(m.name + " / " + kind_name(k));
            ts::StallingServer server = m.start(*this);
            m.use(*this, server.port());
            auto r = run_bounded(k, [&](RunHandle& handle) {
                ASSERT_TRUE(m.wait_until_stopped(server));
                ASSERT_TRUE(std::move(handle.cancel_tx).send());
            });
            EXPECT_EQ(r, Result<RunOutcome>(RunOutcome::Cancelled)) << (r ? "" : r.error().display());
            expect_nothing_changed();
        }
    }
}

// The same servers relaying in full: the watched connection carries whole transfers.
TEST_F(StallingServers, RelaysThatKeepGoingCarryWholeTransfers) {
    ASSERT_EQ(transfer_stall_limit(), kDefaultTransferStallLimit);
    struct Case {
        std::string name;
        std::function<ts::StallingServer(StallingServers&)> start;
        std::function<void(StallingServers&, std::uint16_t)> use;
    } cases[] = {
        {"http", [](auto& f) { return ts::StallingServer::relaying(f.http.port(), 1u << 30); },
         [](auto& f, auto port) { f.use(f.http_url(port)); }},
        {"ssh", [](auto& f) { return ts::StallingServer::relaying(f.sshd.port(), 1u << 30); },
         [](auto& f, auto port) { f.use(f.ssh_url(port), port); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::StallingServer server = c.start(*this);
        c.use(*this, server.port());
        EXPECT_EQ(run_bounded(Kind::Fetch), Result<RunOutcome>(RunOutcome::Completed));
        EXPECT_EQ(ours.repo.rev_parse("refs/remotes/origin/main"), upstream.rev("refs/heads/main"));
        EXPECT_EQ(run_bounded(Kind::Push), Result<RunOutcome>(RunOutcome::Completed));
        EXPECT_EQ(upstream.rev("refs/heads/topic"), ours.repo.head());
        upstream.work.git({"push", "-q", "origin", ":refs/heads/topic"});
        ours.repo.git({"update-ref", "refs/remotes/origin/main", tracking_before});
    }
}
