#include "git_logic/remotes/remote_transfer.hpp"

#include "git_logic/remotes/funny_refs.hpp"
#include "git_logic/remotes/advertised_tips.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <libssh2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "auth_logic/account_credentials.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/operations/runner_log.hpp"
#include "git_logic/remotes/local_fetch_transport.hpp"
#include "git_logic/remotes/local_push_hooks.hpp"
#include "shared_contracts/digest.hpp"
#include "shared_contracts/utf8.hpp"

namespace git_logic::remotes {

using operations::CancellationFlag;
using operations::operation_logger;

namespace {

RemoteTransfer& transfer_of(void* payload) { return *static_cast<RemoteTransfer*>(payload); }

// Every callback catches everything: no exception may cross libgit2.
template <class F>
int guarded(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        git_error_set_str(GIT_ERROR_NONE, e.what());
    } catch (...) {
        git_error_set_str(GIT_ERROR_NONE, "unexpected failure in a transfer callback");
    }
    return GIT_ERROR;
}

int credentials_cb(git_credential** out, const char* url, const char* username_from_url, unsigned int allowed,
                   void* payload) {
    return guarded([&] { return transfer_of(payload).on_credentials(out, url, username_from_url, allowed); });
}
int certificate_cb(git_cert* cert, int valid, const char* host, void* payload) {
    return guarded([&] { return transfer_of(payload).on_certificate(cert, valid, host); });
}
int sideband_cb(const char* text, int length, void* payload) {
    return guarded([&] {
        return transfer_of(payload).on_sideband(text && length > 0 ? std::string_view(text, static_cast<std::size_t>(length))
                                                                   : std::string_view());
    });
}
int transfer_progress_cb(const git_indexer_progress* stats, void* payload) {
    return guarded([&] { return transfer_of(payload).on_transfer_progress(stats); });
}
int pack_progress_cb(int, uint32_t, uint32_t, void* payload) {
    return guarded([&] { return transfer_of(payload).on_progress(); });
}
int push_transfer_progress_cb(unsigned int, unsigned int, size_t, void* payload) {
    return guarded([&] { return transfer_of(payload).on_progress(); });
}
int push_negotiation_cb(const git_push_update**, size_t, void* payload) {
    return guarded([&] { return transfer_of(payload).on_push_negotiation(); });
}
int remote_ready_cb(git_remote* remote, int, void* payload) {
    return guarded([&] { return transfer_of(payload).on_remote_ready(remote); });
}
int update_reference_cb(const char* refname, const char* status, void* payload) {
    return guarded([&] { return transfer_of(payload).on_update_reference(refname, status); });
}

std::string login_name() {
    if (const char* user = std::getenv("USER"); user && *user) return user;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
    return "git";
}

bool regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

enum class HostKeyCheck { Match, Mismatch, NotFound, Failure };

int known_host_key_type(git_cert_ssh_raw_type_t type) {
    switch (type) {
        case GIT_CERT_SSH_RAW_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
        case GIT_CERT_SSH_RAW_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
        case GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
        case GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
        case GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
        case GIT_CERT_SSH_RAW_TYPE_KEY_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
        default: return 0;
    }
}

// The server's raw host key against a known_hosts file (plain and hashed host entries).
HostKeyCheck check_known_hosts(const std::string& file, const std::string& host, int port, const git_cert_hostkey& key) {
    if (!regular_file(file)) return HostKeyCheck::NotFound;
    struct SessionDeleter {
        void operator()(LIBSSH2_SESSION* s) const { libssh2_session_free(s); }
    };
    struct HostsDeleter {
        void operator()(LIBSSH2_KNOWNHOSTS* h) const { libssh2_knownhost_free(h); }
    };
    std::unique_ptr<LIBSSH2_SESSION, SessionDeleter> session(libssh2_session_init());
    if (!session) return HostKeyCheck::Failure;
    std::unique_ptr<LIBSSH2_KNOWNHOSTS, HostsDeleter> hosts(libssh2_knownhost_init(session.get()));
    if (!hosts) return HostKeyCheck::Failure;
    if (libssh2_knownhost_readfile(hosts.get(), file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0)
        return HostKeyCheck::Failure;
    const int type = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | known_host_key_type(key.raw_type);
    libssh2_knownhost* entry = nullptr;
    switch (libssh2_knownhost_checkp(hosts.get(), host.c_str(), port, key.hostkey, key.hostkey_len, type, &entry)) {
        case LIBSSH2_KNOWNHOST_CHECK_MATCH: return HostKeyCheck::Match;
        case LIBSSH2_KNOWNHOST_CHECK_MISMATCH: return HostKeyCheck::Mismatch;
        case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: return HostKeyCheck::NotFound;
        default: return HostKeyCheck::Failure;
    }
}

}  // namespace

// ---- helpers --------------------------------------------------------------------------------

std::string ssh_fingerprint_sha256(const unsigned char (&hash)[32]) {
    std::string encoded = shared_contracts::base64_encode(std::string_view(reinterpret_cast<const char*>(hash), 32));
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return "SHA256:" + encoded;
}

std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

bool private_key_needs_passphrase(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("ENCRYPTED") != std::string::npos) return true;  // PEM and PKCS#8 forms
    constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
    const auto b = text.find(begin);
    if (b == std::string::npos) return false;
    const auto e = text.find(end, b);
    if (e == std::string::npos) return true;
    std::string body;
    for (char c : std::string_view(text).substr(b + begin.size(), e - b - begin.size()))
        if (!std::isspace(static_cast<unsigned char>(c))) body += c;
    gsize length = 0;
    guchar* raw = g_base64_decode(body.c_str(), &length);
    std::string decoded(reinterpret_cast<const char*>(raw), length);
    g_free(raw);
    // "openssh-key-v1\0", then the cipher name as a length-prefixed string.
    constexpr std::string_view magic("openssh-key-v1\0", 15);
    if (!decoded.starts_with(magic) || decoded.size() < magic.size() + 4) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(decoded.data() + magic.size());
    const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (decoded.size() < magic.size() + 4 + n) return true;
    return decoded.substr(magic.size() + 4, n) != "none";
}

bool is_non_fast_forward(int code, std::string_view message) {
    return code == GIT_ENONFASTFORWARD || message.find("non-fast-forward") != std::string_view::npos ||
           message.find("non-fastforwardable") != std::string_view::npos ||
           message.find("fetch first") != std::string_view::npos;
}

// ---- the transfer ---------------------------------------------------------------------------

RemoteTransfer::RemoteTransfer(const char* log_target, std::span<const shared_contracts::AuthenticatedAccount> accounts,
                               const CancellationFlag& cancel_flag, std::string remote_url)
    : log_target_(log_target),
      accounts_(accounts),
      cancel_flag_(cancel_flag),
      remote_url_(std::move(remote_url)),
      watch_(cancel_flag) {
    bounds_packs_ = !local_push_target(remote_url_);
    if (const auto parsed = auth_logic::parse_remote_url(remote_url_)) pack_host_ = parsed->host;
    repository::ensure_transfer_runtime();
    register_transfer_socket_stream();
#if defined(__SANITIZE_ADDRESS__)
    // libgit2 1.5.1's SSH transport never frees the known_hosts list and two path buffers of
    // a connection. Leak-checking builds ignore what this thread allocates during an SSH
    // transfer (the transfer is made and ended on the thread that made this object).
    const auto parsed = auth_logic::parse_remote_url(remote_url_);
    if (parsed && parsed->is_ssh()) {
        __lsan_disable();
        ignores_library_leaks_ = true;
    }
#endif
}

RemoteTransfer::~RemoteTransfer() {
#if defined(__SANITIZE_ADDRESS__)
    if (ignores_library_leaks_) __lsan_enable();
#endif
}

git_remote_callbacks RemoteTransfer::callbacks() {
    git_remote_callbacks cb;
    git_remote_init_callbacks(&cb, GIT_REMOTE_CALLBACKS_VERSION);
    cb.credentials = credentials_cb;
    cb.certificate_check = certificate_cb;
    cb.sideband_progress = sideband_cb;
    cb.transfer_progress = transfer_progress_cb;
    cb.pack_progress = pack_progress_cb;
    cb.push_transfer_progress = push_transfer_progress_cb;
    cb.push_negotiation = push_negotiation_cb;
    cb.push_update_reference = update_reference_cb;
    cb.remote_ready = remote_ready_cb;
    cb.transport = local_fetch_transport;
    cb.payload = this;
    return cb;
}

int RemoteTransfer::stop_for_cancellation() {
    git_error_set_str(GIT_ERROR_NONE, "the operation was cancelled");
    return GIT_EUSER;
}

int RemoteTransfer::on_progress() {
    if (cancelled()) return stop_for_cancellation();
    watch_.note_activity();
    watch_.end_listing();  // a push packs or negotiates only once the listing is read
    return 0;
}

int RemoteTransfer::on_push_negotiation() {
    if (const int rc = on_progress(); rc != 0) return rc;
    if (const std::size_t set_aside = set_aside_unreadable_tips(remote_))
        operations::operation_logger(log_target_)
            .warn("{} of the remote's branches name commits that cannot be read whole here; the pack may carry "
                  "objects the remote has",
                  set_aside);
    return 0;
}

int RemoteTransfer::on_remote_ready(git_remote* remote) {
    remote_ = remote;
    return 0;
}

void RemoteTransfer::check_listed_names(git_remote* remote) {
    watch_.end_listing();
    if (listed_names_checked_) return;
    listed_names_checked_ = true;
    skip_funny_refs(remote, log_target_);
}

int RemoteTransfer::on_sideband(std::string_view text) {
    if (cancelled()) return stop_for_cancellation();
    watch_.note_activity();
    watch_.end_listing();
    if (remote_) check_listed_names(remote_);
    if (message_hook_ && !text.empty()) message_hook_(text);
    // A line ends with "\n"; one that ends with "\r" is a progress report the next one
    // overwrites, as a terminal shows it: only the ones that stay are kept.
    for (char c : text) {
        if (c != '\n' && c != '\r') {
            if (pending_message_.size() < 4096) pending_message_ += c;
            continue;
        }
        if (c == '\n' && !pending_message_.empty()) {
            operation_logger(log_target_).info("remote: {}", pending_message_);
            if (remote_messages_.size() == kMaxRemoteMessages) remote_messages_.erase(remote_messages_.begin());
            remote_messages_.push_back(shared_contracts::is_valid_utf8(pending_message_)
                                           ? pending_message_
                                           : std::string("(a line that is not UTF-8)"));
        }
        pending_message_.clear();
    }
    return 0;
}

int RemoteTransfer::on_transfer_progress(const git_indexer_progress* stats) {
    if (cancelled()) return stop_for_cancellation();
    watch_.note_activity();
    watch_.end_listing();
    if (remote_) check_listed_names(remote_);
    if (stats && bounds_packs_) {
        if (auto refusal = pack_check_.refusal(pack_host_, *stats)) {
            operation_logger(log_target_).warn("{}", *refusal);
            oversized_pack_ = std::move(*refusal);
            git_error_set_str(GIT_ERROR_NONE, oversized_pack_.c_str());
            return GIT_EUSER;
        }
    }
    if (counts_hook_ && stats) counts_hook_(*stats);
    return 0;
}

int RemoteTransfer::on_update_reference(const char* refname, const char* status) {
    if (status) refused_.push_back(RefusedUpdate{refname ? refname : "", status});
    return 0;
}

int RemoteTransfer::on_credentials(git_credential** out, const char* url, const char* username_from_url,
                                   unsigned int allowed) {
    if (!url || !shared_contracts::is_valid_utf8(url) ||
        (username_from_url && !shared_contracts::is_valid_utf8(username_from_url)))
        return GIT_PASSTHROUGH;
    if (cancelled()) return stop_for_cancellation();
    const std::string redacted = auth_logic::redact_url_userinfo(url);
    operation_logger(log_target_).debug("Git credentials requested for URL: {}", redacted);

    const auto parsed = auth_logic::parse_remote_url(url);
    if (parsed && parsed->is_ssh()) return ssh_credentials(out, url, username_from_url, allowed);

    if (!(allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT)) return GIT_PASSTHROUGH;
    if (++token_attempts_ > 1) {
        git_error_set_str(GIT_ERROR_NONE, fmt::format("The server refused the signed-in account's token for {}",
                                                      redacted).c_str());
        return GIT_EAUTH;
    }
    auto credential = auth_logic::git_credentials_for_url(url, accounts_);
    if (!credential) {
        git_error_set_str(GIT_ERROR_NONE, credential.error().message.c_str());
        return GIT_ERROR;
    }
    *out = credential->release();
    return 0;
}

int RemoteTransfer::ssh_credentials(git_credential** out, const std::string& url, const char* username_from_url,
                                    unsigned int allowed) {
    const std::string user = username_from_url && *username_from_url ? username_from_url : login_name();
    if (allowed & GIT_CREDENTIAL_USERNAME) return git_credential_username_new(out, user.c_str());

    const auto parsed = auth_logic::parse_remote_url(url);
    const std::string host = parsed ? parsed->host : url;
    if (!(allowed & GIT_CREDENTIAL_SSH_KEY)) {
        git_error_set_str(GIT_ERROR_NONE,
                          fmt::format("The SSH server {} accepts no public key; only key authentication is supported",
                                      host).c_str());
        return GIT_EAUTH;
    }

    // Agent first, then each default key file without a passphrase; one round each.
    const std::string ssh_dir = home_directory() + "/.ssh/";
    std::vector<std::string> rounds;
    if (const char* sock = std::getenv("SSH_AUTH_SOCK"); sock && *sock) rounds.emplace_back();
    std::vector<std::string> skipped;
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        const std::string path = ssh_dir + name;
        if (!regular_file(path)) continue;
        if (private_key_needs_passphrase(path)) {
            skipped.push_back("~/.ssh/" + std::string(name));
            continue;
        }
        rounds.push_back(path);
    }
    while (ssh_step_ < rounds.size()) {
        const std::string& round = rounds[ssh_step_++];
        if (round.empty()) {
            ssh_tried_.emplace_back("the SSH agent");
            return git_credential_ssh_key_from_agent(out, user.c_str());
        }
        ssh_tried_.push_back("~/.ssh/" + round.substr(ssh_dir.size()));
        const std::string pub = round + ".pub";
        return git_credential_ssh_key_new(out, user.c_str(), regular_file(pub) ? pub.c_str() : nullptr, round.c_str(),
                                          nullptr);
    }

    std::string tried = ssh_tried_.empty() ? std::string("no SSH agent and no key file") : fmt::format("{}", fmt::join(ssh_tried_, ", "));
    std::string text = fmt::format("SSH authentication as '{}' to {} failed: no key was accepted (tried: {})", user, host,
                                   tried);
    if (!skipped.empty())
        text += fmt::format("; skipped keys protected by a passphrase ({}): add them to the SSH agent",
                            fmt::join(skipped, ", "));
    git_error_set_str(GIT_ERROR_NONE, text.c_str());
    return GIT_EAUTH;
}

int RemoteTransfer::on_certificate(git_cert* cert, int valid, const char* host) {
    if (cancelled()) return stop_for_cancellation();
    if (!cert || cert->cert_type != GIT_CERT_HOSTKEY_LIBSSH2) return GIT_PASSTHROUGH;  // TLS: libgit2 decides
    (void)valid;
    const auto& key = *reinterpret_cast<const git_cert_hostkey*>(cert);
    const std::string host_name = host ? host : "";
    const auto parsed = auth_logic::parse_remote_url(remote_url_);
    int port = 22;
    if (parsed && !parsed->port.empty()) port = std::atoi(parsed->port.c_str());
    const std::string shown = port == 22 ? host_name : fmt::format("[{}]:{}", host_name, port);
    const std::string fingerprint =
        (key.type & GIT_CERT_SSH_SHA256) ? ssh_fingerprint_sha256(key.hash_sha256) : std::string("(unknown)");
    const std::string ssh_command = fmt::format("ssh {}{}{}", port == 22 ? "" : fmt::format("-p {} ", port),
                                                parsed && !parsed->user.empty() ? parsed->user + "@" : "", host_name);

    if (!(key.type & GIT_CERT_SSH_RAW)) {
        git_error_set_str(GIT_ERROR_SSH, fmt::format("The SSH server {} did not show its host key", shown).c_str());
        return GIT_ECERTIFICATE;
    }
    const std::string known_hosts = home_directory() + "/.ssh/known_hosts";
    switch (check_known_hosts(known_hosts, host_name, port, key)) {
        case HostKeyCheck::Match:
            return 0;
        case HostKeyCheck::NotFound:
            git_error_set_str(GIT_ERROR_SSH,
                              fmt::format("The SSH host {} is not known (host key fingerprint {}). Connect once with "
                                          "'{}' to check the fingerprint and trust the key, then try again.",
                                          shown, fingerprint, ssh_command)
                                  .c_str());
            return GIT_ECERTIFICATE;
        case HostKeyCheck::Mismatch:
            git_error_set_str(
                GIT_ERROR_SSH,
                fmt::format("The SSH host key of {} has changed: the server offers {}, which does not match "
                            "~/.ssh/known_hosts. Someone may be intercepting the connection. If the change is "
                            "expected, remove the old key and connect once with '{}' to trust the new one.",
                            shown, fingerprint, ssh_command)
                    .c_str());
            return GIT_ECERTIFICATE;
        case HostKeyCheck::Failure:
            break;
    }
    git_error_set_str(GIT_ERROR_SSH, fmt::format("Could not read {} to check the SSH host key of {} ({})", known_hosts,
                                                 shown, fingerprint)
                                         .c_str());
    return GIT_ECERTIFICATE;
}

}  // namespace git_logic::remotes

namespace git_logic::remotes {

std::string with_remote_messages(std::string text, const RemoteTransfer& transfer) {
    for (const std::string& line : transfer.remote_messages()) text += "\nremote: " + line;
    return text;
}

std::optional<shared_contracts::BackendError> access_failure(int code, const shared_contracts::GitError& error,
                                                             const RemoteTransfer& transfer, const char* log_target,
                                                             std::string_view direction) {
    auto& log = operation_logger(log_target);
    const std::string redacted = auth_logic::redact_url_userinfo(transfer.remote_url());
    if (std::string stalled = transfer.stall_text(); !stalled.empty()) {
        log.warn("git_err: {}", error.text());
        log.warn("{}", stalled);
        return shared_contracts::BackendError::NetworkError{std::move(stalled)};
    }
    if (code == GIT_ECERTIFICATE) {
        log.warn("git_err: {}", error.text());
        log.warn("Certificate check failed for {}: {}", redacted, error.message);
        return shared_contracts::BackendError::NetworkError{error.message};
    }
    if (code != GIT_EAUTH) return std::nullopt;
    log.warn("git_err: {}", error.text());
    const auto parsed = auth_logic::parse_remote_url(transfer.remote_url());
    if (parsed && parsed->is_ssh()) {
        log.warn("SSH authentication failed for {}: {}", redacted, error.message);
        return shared_contracts::BackendError::generic(error.message);
    }
    log.warn("Authentication required for {}: {}", direction, redacted);
    return shared_contracts::BackendError::AuthenticationRequired{redacted};
}

namespace {

// A local path (or a file:// URL's path) where no repository opens; relative paths start from
// `base`. Nothing for any other remote.
std::optional<std::string_view> local_path_without_repository(std::string_view url, const std::filesystem::path& base) {
    std::string_view path = url;
    if (path.starts_with("file://")) {
        path.remove_prefix(7);
    } else {
        // A URL with a scheme, or scp-like "host:path" (a colon before any slash), is not local.
        const auto colon = path.find(':');
        if (colon != std::string_view::npos && path.find('/') > colon) return std::nullopt;
    }
    if (path.empty()) return std::nullopt;
    std::filesystem::path folder{std::string(path)};
    if (folder.is_relative()) folder = base / folder;
    // libgit2 only checks whether a repository opens there.
    if (git_repository_open_ext(nullptr, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0)
        return std::nullopt;
    git_error_clear();
    return path;
}

}  // namespace

std::optional<std::string> local_remote_not_a_repository(git_repository& repo, std::string_view url) {
    const char* base = git_repository_workdir(&repo);
    const auto path = local_path_without_repository(url, base ? base : git_repository_path(&repo));
    if (!path) return std::nullopt;
    return fmt::format("'{}' does not appear to be a git repository", *path);
}

std::optional<std::string> local_clone_source_not_a_repository(std::string_view url) {
    std::error_code ec;
    const auto path = local_path_without_repository(url, std::filesystem::current_path(ec));
    if (!path) return std::nullopt;
    // git names a plain path as a repository that does not exist, a file:// URL as its transport does.
    if (url.starts_with("file://")) return fmt::format("'{}' does not appear to be a git repository", *path);
    return fmt::format("repository '{}' does not exist", *path);
}

shared_contracts::Result<RemotePtr> transfer_remote(git_repository& repo, const std::string& url) {
    git_remote_create_options options;
    git_remote_create_options_init(&options, GIT_REMOTE_CREATE_OPTIONS_VERSION);
    options.repository = &repo;
    options.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
    git_remote* raw = nullptr;
    if (int rc = git_remote_create_with_opts(&raw, url.c_str(), &options); rc < 0)
        return std::unexpected(shared_contracts::BackendError::git(shared_contracts::git_error_to_string(rc)));
    return RemotePtr(raw);
}

}  // namespace git_logic::remotes
