#pragma once
// A loopback OpenSSH server for fetch and push tests: sshd on a free 127.0.0.1 port, run as
// a child in the foreground with its own host key, configuration and authorized_keys, for
// the user running the test (root included). Keys, an ssh-agent and a client home folder
// with ~/.ssh are made beside it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/process.hpp"
#include "test_support/temp_repo.hpp"

namespace test_support {

// A key pair made by ssh-keygen ("ed25519", "ecdsa", "rsa"), optionally with a passphrase.
struct SshKey {
    std::filesystem::path private_key;
    std::filesystem::path public_key;
    std::string public_line() const;            // "ssh-ed25519 AAAA... comment"
    std::string sha256_fingerprint() const;     // "SHA256:..." as ssh-keygen -l prints it
};
SshKey make_ssh_key(const std::filesystem::path& dir, const std::string& name, const std::string& type = "ed25519",
                    const std::string& passphrase = "");

class SshServer {
public:
    // Accepts the given public keys for the current user.
    explicit SshServer(const std::vector<SshKey>& authorized);
    ~SshServer();

    std::uint16_t port() const { return port_; }
    const SshKey& host_key() const { return host_key_; }
    std::string user() const;
    // The known_hosts line for this server ("[127.0.0.1]:<port> <key>").
    std::string known_hosts_line() const;
    // The short form with a port, "[user@127.0.0.1:port]:<absolute path>".
    std::string short_url(const std::filesystem::path& repo) const;
    // "ssh://user@127.0.0.1:port<absolute path>".
    std::string ssh_url(const std::filesystem::path& repo) const;

private:
    TempDir dir_{"sshd"};
    SshKey host_key_;
    std::unique_ptr<BackgroundProcess> process_;
    std::uint16_t port_ = 0;
};

// An ssh-agent in the foreground on a socket of its own, holding the given keys.
class SshAgent {
public:
    explicit SshAgent(const std::vector<SshKey>& keys);
    ~SshAgent();
    const std::string& socket() const { return socket_; }

private:
    TempDir dir_{"agent"};
    std::string socket_;
    std::unique_ptr<BackgroundProcess> process_;
};

// The environment of an SSH client for the scope: HOME (with .ssh/known_hosts and key
// files as the test writes them) and SSH_AUTH_SOCK (set or unset). Restored afterwards.
class SshClientEnvironment {
public:
    explicit SshClientEnvironment(const std::string& agent_socket = "");
    ~SshClientEnvironment();
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path ssh_dir() const { return home_.path() / ".ssh"; }
    void write_known_hosts(const std::string& text) const;
    // Copies a key pair to ~/.ssh/<name> and ~/.ssh/<name>.pub.
    void install_key(const SshKey& key, const std::string& name) const;

private:
    TempDir home_{"home"};
    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_sock_;
};

}  // namespace test_support
