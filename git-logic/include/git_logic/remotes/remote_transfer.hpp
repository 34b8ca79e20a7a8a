#pragma once
// What fetch and push share for one transfer: the libgit2 remote callbacks (credentials,
// host-key and certificate checks, progress hooks that stop on cancellation, refused
// reference updates) and the reading of a failed transfer.
//
// Credentials, per transfer:
// - https (and http on a loopback host): the signed-in account's token for the host libgit2
//   names, one attempt; a second request means the token was refused and ends the
//   transfer with GIT_EAUTH.
// - ssh (also the short form user@host:path): the user name of the URL (else the login
//   name), then the SSH agent ($SSH_AUTH_SOCK), then each of ~/.ssh/id_ed25519,
//   ~/.ssh/id_ecdsa, ~/.ssh/id_rsa that exists and has no passphrase, one round each;
//   never a token.
// Host keys of SSH servers are checked against ~/.ssh/known_hosts (plain and hashed
// entries); an unknown or changed key ends the transfer with GIT_ECERTIFICATE and a text
// naming the host and the key's SHA256 fingerprint.
//
// The transfer's connections are watched (transfer_socket.hpp): a server that stops
// answering ends it after the stall limit, and a cancellation ends it at once. The lines
// the server sends for the user (git shows them as "remote: ...") are kept.
#include <git2.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/operations/cancellation_flag.hpp"
#include "git_logic/remotes/pack_bound.hpp"
#include "git_logic/remotes/transfer_socket.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/persisted_records.hpp"

namespace git_logic::remotes {

struct RemoteDeleter {
    void operator()(git_remote* r) const { git_remote_free(r); }
};
using RemotePtr = std::unique_ptr<git_remote, RemoteDeleter>;

// A reference update the remote refused after receiving the pack.
struct RefusedUpdate {
    std::string reference;
    std::string status;
};

class RemoteTransfer {
public:
    RemoteTransfer(const char* log_target, std::span<const shared_contracts::AuthenticatedAccount> accounts,
                   const operations::CancellationFlag& cancel_flag, std::string remote_url);
    ~RemoteTransfer();
    RemoteTransfer(const RemoteTransfer&) = delete;
    RemoteTransfer& operator=(const RemoteTransfer&) = delete;

    // Remote callbacks bound to this transfer (which must outlive the libgit2 call).
    git_remote_callbacks callbacks();

    bool cancelled() const { return cancel_flag_.is_set() || watch_.stop_reason() == TransferStop::Cancelled; }
    // "The server <host> stopped responding: ..." when the server stalled the transfer, the text
    // of an oversized pack (pack_bound.hpp) when it ended for that, else "".
    std::string stall_text() const { return oversized_pack_.empty() ? watch_.stall_text() : oversized_pack_; }
    // The complete lines of text the server sent for the user (side-band messages, progress
    // lines left out), oldest first; at most kMaxRemoteMessages, the latest kept.
    const std::vector<std::string>& remote_messages() const { return remote_messages_; }
    static constexpr std::size_t kMaxRemoteMessages = 50;
    // Watches the counts of each transfer-progress report (a clone's progress); called only
    // while the transfer is not cancelled, on the transfer's thread.
    void on_transfer_counts(std::function<void(const git_indexer_progress&)> hook) { counts_hook_ = std::move(hook); }
    // Watches the remote's own progress text (the side band: "Counting objects: 45% (9/20)\r"
    // and the like, in pieces as they arrive); same conditions as on_transfer_counts.
    void on_server_messages(std::function<void(std::string_view)> hook) { message_hook_ = std::move(hook); }
    const std::vector<RefusedUpdate>& refused_updates() const { return refused_; }
    const std::string& remote_url() const { return remote_url_; }
    const char* log_target() const { return log_target_; }
    // The tags a fetch follows, when it is not the remote's own setting (an anonymous remote
    // stands for a configured one); read by the local transport.
    void set_tag_option(git_remote_autotag_option_t tags) { tag_option_ = tags; }
    std::optional<git_remote_autotag_option_t> tag_option() const { return tag_option_; }

    // Takes the references the connected `remote` listed under names git refuses out of the
    // listing (funny_refs.hpp), once per transfer: a fetch calls it as soon as it has connected;
    // a clone, which connects inside libgit2, gets it at the first progress report (before any
    // reference is written).
    void check_listed_names(git_remote* remote);

    // libgit2 entry points (public for the C callback table).
    int on_remote_ready(git_remote* remote);
    int on_credentials(git_credential** out, const char* url, const char* username_from_url, unsigned int allowed);
    int on_certificate(git_cert* cert, int valid, const char* host);
    int on_progress();
    // The push's plan is made: the remote's tips libgit2 cannot read are set aside
    // (advertised_tips.hpp).
    int on_push_negotiation();
    int on_sideband(std::string_view text);
    int on_transfer_progress(const git_indexer_progress* stats);
    int on_update_reference(const char* refname, const char* status);

private:
    int ssh_credentials(git_credential** out, const std::string& url, const char* username_from_url,
                        unsigned int allowed);
    int stop_for_cancellation();

    const char* log_target_;
    std::span<const shared_contracts::AuthenticatedAccount> accounts_;
    const operations::CancellationFlag& cancel_flag_;
    std::string remote_url_;
    int token_attempts_ = 0;
    std::size_t ssh_step_ = 0;
    std::vector<std::string> ssh_tried_;
    std::vector<RefusedUpdate> refused_;
    bool ignores_library_leaks_ = false;
    std::optional<git_remote_autotag_option_t> tag_option_;
    git_remote* remote_ = nullptr;
    bool listed_names_checked_ = false;
    bool bounds_packs_ = true;  // false for a repository on this computer
    std::string pack_host_;
    PackBoundCheck pack_check_;
    std::string oversized_pack_;
    std::function<void(const git_indexer_progress&)> counts_hook_;
    std::string pending_message_;
    std::vector<std::string> remote_messages_;
    TransferWatch watch_;
    std::function<void(std::string_view)> message_hook_;
};

// `text`, then each of the server's messages on a line of its own as "remote: <line>".
std::string with_remote_messages(std::string text, const RemoteTransfer& transfer);

// The SHA256 fingerprint as OpenSSH prints it: "SHA256:" and unpadded base64.
std::string ssh_fingerprint_sha256(const unsigned char (&hash)[32]);

// The user's home folder ($HOME, else the password database).
std::string home_directory();

// Whether an OpenSSH or PEM private key file is protected by a passphrase (or unreadable).
bool private_key_needs_passphrase(const std::string& path);

inline constexpr const char* kNonFastForwardText =
    "Push rejected because it would not result in a fast-forward merge. Use force push if you want to override the "
    "remote branch. Error: {}";

// Whether a failed push's message, or a refused update's status, says the update was not
// a fast-forward (libgit2's and the server's wordings).
bool is_non_fast_forward(int code, std::string_view message);

}  // namespace git_logic::remotes

namespace git_logic::remotes {

// The report of a transfer that failed for access reasons or because the server stopped
// responding, with its log lines, or nothing for any other failure:
// - a stalled transfer: NetworkError with the stall text (whatever libgit2 made of it);
// - a certificate or host-key failure: NetworkError with libgit2's (or our host-key) text;
// - an SSH authentication failure: Generic with the text naming the keys tried;
// - an HTTP(S) authentication failure: AuthenticationRequired with the remote URL,
//   its user info redacted.
// `direction` is "fetch from" or "push to".
std::optional<shared_contracts::BackendError> access_failure(int code, const shared_contracts::GitError& error,
                                                             const RemoteTransfer& transfer, const char* log_target,
                                                             std::string_view direction);

// A remote named by a path on this computer (or a file:// URL) where no repository is, in git's
// words: "'<path>' does not appear to be a git repository"; nothing for any other remote. A
// relative path starts from where git starts it: the working folder, or a bare repository's folder.
std::optional<std::string> local_remote_not_a_repository(git_repository& repo, std::string_view url);
// The same for the source of a clone, in `git clone`'s words: "repository '<path>' does not
// exist" for a path (relative ones start from the process's folder), "'<path>' does not appear
// to be a git repository" for a file:// URL.
std::optional<std::string> local_clone_source_not_a_repository(std::string_view url);

// The anonymous remote of the repository a transfer uses: exactly `url`, with no configuration
// read or written (libgit2 neither looks the remote up again, by a pattern that keeps memory in
// libgit2 1.5, nor picks another URL).
shared_contracts::Result<RemotePtr> transfer_remote(git_repository& repo, const std::string& url);

}  // namespace git_logic::remotes
