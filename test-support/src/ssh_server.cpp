/*
 * Gives tests a real sshd on loopback, keys for it, an agent and a client environment of their
 * own. SshServer writes its configuration into a temporary folder, starts sshd and returns only
 * when the port accepts connections. SshAgent loads keys through ssh-add, and SshClientEnvironment
 * points HOME and SSH_AUTH_SOCK of the whole test process elsewhere until it is destroyed. The
 * servers run as BackgroundProcess children, so they stop with their owners.
 */
#include "test_support/ssh_server.hpp"

#include "test_support/hang_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace test_support {

namespace {

// A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Binding to port 0 makes the kernel choose, and getsockname tells which port it chose. The socket
// is closed before returning, so another process can take the port before sshd binds it; SshServer
// therefore retries.
std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Only makes the TCP connection and closes it again, with no SSH exchange.
bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string current_user() {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
    throw std::runtime_error("no user name for the current user");
}

// An absent value removes the variable, which keeps "unset" distinct from "set but empty" when
// get_env's result is restored.
void put_env(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

std::string SshKey::public_line() const { return trim(read_all(public_key)); }

std::string SshKey::sha256_fingerprint() const {
    auto r = run_process({"ssh-keygen", "-l", "-E", "sha256", "-f", public_key.string()});
    // ssh-keygen prints the bit count, the fingerprint and then the comment, so the second word is
    // wanted; output without one gives an empty string.
    std::istringstream in(r.out);
    std::string bits, fingerprint;
    in >> bits >> fingerprint;
    return fingerprint;
}

SshKey make_ssh_key(const fs::path& dir, const std::string& name, const std::string& type,
                    const std::string& passphrase) {
    fs::create_directories(dir);
    SshKey key{dir / name, dir / (name + ".pub")};
    std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", name, "-f",
                                  key.private_key.string()};
    // Position 4 is just after "ssh-keygen -q -t rsa", so the size option lands before -N and
    // splits no option from its value.
    if (type == "rsa") argv.insert(argv.begin() + 4, {"-b", "2048"});
    auto r = run_process(argv);
    if (r.exit_code != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
    return key;
}

SshServer::SshServer(const std::vector<SshKey>& authorized) {
    host_key_ = make_ssh_key(dir_.path() / "host", "ssh_host_ed25519_key");
    {
        // The inner block closes the file, so the keys are on disk before sshd reads them.
        std::ofstream keys(dir_.path() / "authorized_keys");
        for (const auto& k : authorized) keys << k.public_line() << "\n";
    }
    // The privilege-separation folder sshd insists on (present once openssh-server is set up).
    std::error_code ignored;
    fs::create_directories("/run/sshd", ignored);

    // Each round takes a new port and rewrites the configuration for it. process_ stays empty when
    // sshd exits early, which leads to the next round; running out of time throws at once.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = free_loopback_port();
        const fs::path config = dir_.path() / "sshd_config";
        {
            std::ofstream c(config);
            c << "Port " << port_ << "\n"
              << "ListenAddress 127.0.0.1\n"
              << "HostKey " << host_key_.private_key.string() << "\n"
              << "PidFile " << (dir_.path() / "sshd.pid").string() << "\n"
              << "AuthorizedKeysFile " << (dir_.path() / "authorized_keys").string() << "\n"
              << "PubkeyAuthentication yes\n"
              << "PasswordAuthentication no\n"
              << "KbdInteractiveAuthentication no\n"
              << "PermitRootLogin prohibit-password\n"
              << "StrictModes no\n"
              << "UsePAM no\n"
              << "MaxAuthTries 10\n"
              << "LogLevel ERROR\n";
        }
        // -D keeps sshd in the foreground, so the pid held here is the server's own and stopping
        // it works; -e sends its log to stderr. sshd must be started by its absolute path.
        auto process = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", config.string()});
        // Until it listens, or has gone (the port was taken meanwhile: another one is tried).
        bool listening = false;
        // The connection is tried first, and the process is checked only if that fails. listening
        // keeps which of the two ended the wait.
        if (!eventually([&] { return (listening = accepts_connections(port_)) || !process->running(); }))
            throw std::runtime_error("waited " + hang_guard_text() + " for the loopback sshd to listen on port " +
                                     std::to_string(port_) + " and it did not (a hang)");
        if (listening) process_ = std::move(process);
    }
    if (!process_) throw std::runtime_error("the loopback sshd ended before it listened, on five ports in turn");
}

SshServer::~SshServer() = default;

std::string SshServer::user() const { return current_user(); }

std::string SshServer::known_hosts_line() const {
    // The known_hosts format wants the host in brackets when a port follows; the key line comes
    // from the host key's public half.
    return "[127.0.0.1]:" + std::to_string(port_) + " " + host_key_.public_line();
}

// The scp-like form has no place for a port of its own, so git takes user, host and port together
// in brackets.
std::string SshServer::short_url(const fs::path& repo) const {
    return "[" + user() + "@127.0.0.1:" + std::to_string(port_) + "]:" + repo.string();
}

// The path must be absolute, as its leading slash is what ends the port: 40022 and /tmp/r join to
// 40022/tmp/r.
std::string SshServer::ssh_url(const fs::path& repo) const {
    return "ssh://" + user() + "@127.0.0.1:" + std::to_string(port_) + repo.string();
}

SshAgent::SshAgent(const std::vector<SshKey>& keys) {
    socket_ = (dir_.path() / "agent.sock").string();
    process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"ssh-agent", "-D", "-a", socket_});
    // The agent prints this line once its socket is listening; an ssh-add started earlier could
    // find no socket.
    process_->expect_line("ssh-agent to print its socket");
    ProcessOptions options;
    // Set for the ssh-add children only; this process keeps its own SSH_AUTH_SOCK.
    options.env["SSH_AUTH_SOCK"] = socket_;
    for (const auto& k : keys) {
        auto r = run_process({"ssh-add", "-q", k.private_key.string()}, options);
        if (r.exit_code != 0) throw std::runtime_error("ssh-add failed: " + r.err);
    }
}

SshAgent::~SshAgent() = default;

// The old values are saved before anything changes. The environment is shared by the whole
// process, so overlapping objects must be destroyed in reverse order to restore it, and other
// threads should not be reading it meanwhile.
SshClientEnvironment::SshClientEnvironment(const std::string& agent_socket)
    : saved_home_(get_env("HOME")), saved_sock_(get_env("SSH_AUTH_SOCK")) {
    fs::create_directories(ssh_dir());
    ::setenv("HOME", home_.path().c_str(), 1);
    // An empty agent_socket means no agent: the variable is removed, which hides an agent
    // inherited from the user's session.
    put_env("SSH_AUTH_SOCK", agent_socket.empty() ? std::nullopt : std::optional<std::string>(agent_socket));
}

SshClientEnvironment::~SshClientEnvironment() {
    put_env("HOME", saved_home_);
    put_env("SSH_AUTH_SOCK", saved_sock_);
}

// Replaces the whole file, so all wanted lines go into one call.
void SshClientEnvironment::write_known_hosts(const std::string& text) const {
    std::ofstream out(ssh_dir() / "known_hosts");
    out << text;
}

void SshClientEnvironment::install_key(const SshKey& key, const std::string& name) const {
    fs::copy_file(key.private_key, ssh_dir() / name, fs::copy_options::overwrite_existing);
    fs::copy_file(key.public_key, ssh_dir() / (name + ".pub"), fs::copy_options::overwrite_existing);
    // ssh refuses a private key that others can read, so the copy is set to exactly 0600 whatever
    // the source had.
    fs::permissions(ssh_dir() / name, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace test_support
