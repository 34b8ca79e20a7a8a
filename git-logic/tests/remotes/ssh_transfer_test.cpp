// Fetch and push over SSH against a loopback OpenSSH server: the short remote form, keys
// from the agent and from the default key files, and host keys checked against known_hosts.
#include <gtest/gtest.h>

#include "remote_test_support.hpp"
#include "test_support/ssh_server.hpp"

using namespace remote_test;

namespace {

// An empty part is found in every text, so a caller must make sure that the part it looks for
// isn't empty.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Members are built in declaration order: the key folder before the keys, and the two keys before
// the server that is given them. The stranger key is not handed to the server, so tests use it as
// the key that gets refused and as a wrong host key.
struct SshRemote : ::testing::Test {
    ts::TempDir keys{"keys"};
    ts::SshKey agent_key = ts::make_ssh_key(keys.path(), "agent_key");
    ts::SshKey file_key = ts::make_ssh_key(keys.path(), "file_key", "ecdsa");
    ts::SshKey stranger = ts::make_ssh_key(keys.path(), "stranger");
    ts::SshServer server{{agent_key, file_key}};
    ts::TempDir root{"served"};
    Upstream upstream{root.path()};
    MemoryCredentials credentials;
    // Any account token must never be offered to an SSH server.
    std::vector<sc::AuthenticatedAccount> accounts{{"127.0.0.1", server.user()}};

    // Stored under the same host and user as the account passed to each run, so a credential
    // lookup for this server would find the token and the leak checks have something to catch.
    SshRemote() { credentials.put("127.0.0.1", server.user(), "TOKEN-NOT-FOR-SSH"); }

    // Limited to remote-tracking references, which are what a fetch moves; local branches stay out
    // of the comparison.
    std::string refs(const ts::TempRepo& repo) {
        return repo.git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/remotes"});
    }
};

}  // namespace

TEST_F(SshRemote, ShortFormUrlFetchesAndPushesWithTheAgentKey) {
    ts::SshAgent agent({agent_key});
    ts::SshClientEnvironment client(agent.socket());
    client.write_known_hosts(server.known_hosts_line() + "\n");
    Clone ours(upstream, server.short_url(upstream.bare));
    Clone theirs(upstream, file_url(upstream.bare));
    upstream.advance("main", "c.txt");

    // Begun after the set-up and kept through both transfers, so the checks at the end cover the
    // fetch and the push.
    runner_test::ScopedLogCapture capture(transfer_loggers());
    ASSERT_EQ(run_command(ours.path(), fetch(), accounts), Result<RunOutcome>(RunOutcome::Completed));
    theirs.repo.git({"fetch", "-q", "origin"});
    EXPECT_EQ(refs(ours.repo), refs(theirs.repo));

    // Moves local main onto the fetched commit first; the next commit then descends from the
    // upstream's tip and the push is a fast-forward rather than a rejected one.
    ours.repo.git({"merge", "-q", "--ff-only", "origin/main"});
    ours.repo.commit_file("d.txt", "d\n", "over ssh");
    ASSERT_EQ(run_command(ours.path(), push(sc::PushMode::Default, true), accounts),
              Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(upstream.rev("refs/heads/main"), ours.repo.head());
    for (const auto& line : capture->lines()) {
        EXPECT_FALSE(contains(line, "TOKEN-NOT-FOR-SSH")) << line;
        EXPECT_FALSE(contains(line, "Providing credentials")) << line;
    }
}

TEST_F(SshRemote, DefaultKeyFileIsUsedWithoutAnAgentAndHashedHostsMatch) {
    ts::SshClientEnvironment client;  // no agent
    client.install_key(stranger, "id_ed25519");  // tried first, refused
    client.install_key(file_key, "id_ecdsa");
    client.write_known_hosts(server.known_hosts_line() + "\n");
    // Rewrites the host names in known_hosts as hashes, so the entry can only be matched by
    // hashing the host being connected to, not by comparing text.
    ASSERT_EQ(ts::run_process({"ssh-keygen", "-q", "-H", "-f", (client.ssh_dir() / "known_hosts").string()}).exit_code, 0);
    Clone ours(upstream, server.ssh_url(upstream.bare));
    const std::string theirs = upstream.advance("main", "c.txt");
    ASSERT_EQ(run_command(ours.path(), fetch(), accounts), Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(ours.repo.rev_parse("refs/remotes/origin/main"), theirs);
}

TEST_F(SshRemote, NoAcceptedKeyIsAClearBoundedFailure) {
    ts::SshAgent agent({stranger});
    ts::SshClientEnvironment client(agent.socket());
    client.install_key(stranger, "id_rsa");
    const ts::SshKey locked = ts::make_ssh_key(keys.path(), "locked", "ed25519", "a passphrase");
    client.install_key(locked, "id_ed25519");
    client.write_known_hosts(server.known_hosts_line() + "\n");
    Clone ours(upstream, server.short_url(upstream.bare));
    for (auto command : {fetch(), push()}) {
        auto r = run_command(ours.path(), command, accounts);
        ASSERT_FALSE(r);
        const auto* generic = r.error().get_if<sc::BackendError::Generic>();
        ASSERT_NE(generic, nullptr) << r.error();
        EXPECT_TRUE(contains(generic->text, "SSH authentication as '" + server.user() + "' to 127.0.0.1 failed"))
            << generic->text;
        // One string holds both names, so this also pins their order: the agent is tried before
        // the key files.
        EXPECT_TRUE(contains(generic->text, "the SSH agent, ~/.ssh/id_rsa")) << generic->text;
        EXPECT_TRUE(contains(generic->text, "~/.ssh/id_ed25519")) << generic->text;  // skipped: passphrase
    }
}

TEST_F(SshRemote, UnknownAndChangedHostKeysAreRefusedWithTheFingerprint) {
    ts::SshAgent agent({agent_key});
    ts::SshClientEnvironment client(agent.socket());
    Clone ours(upstream, server.short_url(upstream.bare));
    // Read before the upstream advances, so a fetch that went through despite the host key would
    // move this reference and be noticed.
    const std::string before = ours.repo.rev_parse("refs/remotes/origin/main");
    upstream.advance("main", "c.txt");
    const std::string fingerprint = server.host_key().sha256_fingerprint();
    // Also rules out an empty fingerprint, which would make the message check below pass for any
    // text.
    ASSERT_TRUE(fingerprint.starts_with("SHA256:"));
    // known_hosts puts the host in brackets when the port is not 22, and the error is expected to
    // name it the same way.
    const std::string host = "[127.0.0.1]:" + std::to_string(server.port());

    // An empty file and the right key under port 1 both leave this host unknown, since an entry
    // counts only for its own port. The right host and port with another key is a changed key.
    struct Case {
        std::string known_hosts;
        std::string says;
    } cases[] = {
        {"", "is not known"},
        {"[127.0.0.1]:1 " + server.host_key().public_line() + "\n", "is not known"},
        {host + " " + stranger.public_line() + "\n", "has changed"},
    };
    for (const auto& c : cases) {
        client.write_known_hosts(c.known_hosts);
        auto r = run_command(ours.path(), fetch(), accounts);
        ASSERT_FALSE(r) << c.known_hosts;
        const auto* network = r.error().get_if<sc::BackendError::NetworkError>();
        ASSERT_NE(network, nullptr) << r.error();
        EXPECT_TRUE(contains(network->message, host)) << network->message;
        EXPECT_TRUE(contains(network->message, fingerprint)) << network->message;
        EXPECT_TRUE(contains(network->message, c.says)) << network->message;
        EXPECT_TRUE(contains(network->message, "ssh -p " + std::to_string(server.port()))) << network->message;
        EXPECT_EQ(ours.repo.rev_parse("refs/remotes/origin/main"), before);
    }
}
