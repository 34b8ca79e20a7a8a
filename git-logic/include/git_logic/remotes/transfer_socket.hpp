#pragma once
// The network connection of every transfer, registered with libgit2 as its standard socket
// stream: git:// and http(s) (libgit2's TLS runs over it) read and write through it, and an
// SSH session (libssh2) runs over its socket. A transfer ends on its own when no byte has
// passed to or from the server for the stall limit (as git's http.lowSpeedTime and ssh's
// ServerAliveInterval let users have it), and within a fraction of a second of its
// cancellation, also while it waits for a silent server:
// - connecting, reading and writing wait in short slices, checking the cancellation flag
//   and the time since the last byte;
// - libssh2 uses the socket itself (never through the stream's read and write), so a
//   watchdog thread of the transfer checks every such socket (the kernel's time since the
//   last data each way, and the transfer's progress callbacks, which mean the client is
//   working) and shuts it down when the transfer is cancelled or has stalled; libssh2 then
//   sees the connection end.
// Whatever libgit2 makes of the failure, the transfer keeps why it stopped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "git_logic/operations/cancellation_flag.hpp"

namespace git_logic::remotes {

inline constexpr std::chrono::milliseconds kDefaultTransferStallLimit{60'000};

// The stall limit. A change applies at once, also to transfers under way (tests lower it once
// a server has stopped answering, so that a slow machine never looks like a stalled server).
std::chrono::milliseconds transfer_stall_limit();
void set_transfer_stall_limit(std::chrono::milliseconds limit);

// The bound on a server's list of references (its advertisement, before anything is negotiated),
// far above any real server's (the git project lists about a thousand): past it the transfer
// ends with a clear error instead of growing until the process is killed. Counted on the
// connections of the transfer's socket stream (http, https, git://) until the transfer says the
// listing is over; a reference is counted per line.
struct AdvertisementBound {
    std::uint64_t bytes = 256ull << 20;
    std::uint64_t refs = 1'000'000;
};
AdvertisementBound advertisement_bound();
// A change applies to transfers started after it (tests lower it).
void set_advertisement_bound(AdvertisementBound bound);

// The text of a transfer ended by that bound.
std::string oversized_advertisement_text(const std::string& host, AdvertisementBound bound);

enum class TransferStop { None, Cancelled, Stalled, Oversized };

struct TransferWatchState;

// The watch of one transfer: made before libgit2 connects and ended after it has returned,
// on the thread that runs the transfer (the connections libgit2 opens on this thread
// meanwhile belong to it).
class TransferWatch {
public:
    explicit TransferWatch(const operations::CancellationFlag& cancel_flag);
    ~TransferWatch();
    TransferWatch(const TransferWatch&) = delete;
    TransferWatch& operator=(const TransferWatch&) = delete;

    // The client did some work of the transfer (a progress callback).
    void note_activity();
    // The server's list of references has been read: the advertisement bound no longer applies.
    void end_listing();
    TransferStop stop_reason() const;
    // "The server <host> stopped responding: ..." once the transfer has stalled, the text of an
    // oversized advertisement once it ended for that, else "".
    std::string stall_text() const;

private:
    std::shared_ptr<TransferWatchState> state_;
    std::shared_ptr<TransferWatchState> previous_;
};

// The text of a stalled transfer.
std::string stalled_transfer_text(const std::string& host, std::chrono::milliseconds limit);

// Registers the socket stream with libgit2; once per process, before the first transfer.
void register_transfer_socket_stream();

}  // namespace git_logic::remotes
