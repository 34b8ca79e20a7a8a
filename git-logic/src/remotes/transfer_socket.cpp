#include "git_logic/remotes/transfer_socket.hpp"
#include "shared_contracts/unique_fd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <git2.h>
#include <git2/sys/stream.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace git_logic::remotes {

using operations::CancellationFlag;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one wait lasts before the flag and the clock are looked at again.
constexpr milliseconds kSlice{100};

std::atomic<milliseconds::rep> stall_limit_ms{kDefaultTransferStallLimit.count()};
std::atomic<std::uint64_t> bound_bytes{AdvertisementBound{}.bytes};
std::atomic<std::uint64_t> bound_refs{AdvertisementBound{}.refs};

std::string duration_text(milliseconds limit) {
    if (limit.count() == 1000) return "1 second";
    if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

}  // namespace

struct TransferSocket;

// What one transfer's connections share: the flag, why the transfer stopped (and the limit
// it stalled at), and the sockets the watchdog looks after.
struct TransferWatchState {
    CancellationFlag cancel;
    bool watched = false;  // false for connections made outside any transfer
    std::atomic<TransferStop> stop{TransferStop::None};
    std::atomic<Clock::rep> last_activity{Clock::now().time_since_epoch().count()};
    // The server's list of references is being read: what arrives counts against the bound
    // (only the transfer's thread reads and writes these).
    bool listing = true;
    AdvertisementBound bound = advertisement_bound();
    std::uint64_t listed_bytes = 0;
    std::uint64_t listed_lines = 0;

    std::mutex mutex;
    std::string stalled_host;               // guarded by mutex
    milliseconds stalled_limit{0};          // guarded by mutex
    std::vector<TransferSocket*> sockets;   // guarded by mutex
    std::condition_variable_any wake;
    bool ended = false;                     // the transfer is over (guarded by mutex)
    std::jthread watchdog;                  // started with the first connection

    void note_activity() { last_activity.store(Clock::now().time_since_epoch().count()); }
    milliseconds since_activity() const {
        return std::chrono::duration_cast<milliseconds>(Clock::now() - Clock::time_point(Clock::duration(last_activity.load())));
    }
    // Records why the transfer stopped (the first reason stays); true for the first.
    bool stop_for(TransferStop reason, const char* host, milliseconds limit) {
        std::lock_guard lock(mutex);
        return stop_locked(reason, host, limit);
    }
    // The same with the mutex held.
    bool stop_locked(TransferStop reason, const char* host, milliseconds limit) {
        TransferStop none = TransferStop::None;
        if (!stop.compare_exchange_strong(none, reason)) return false;
        if (reason == TransferStop::Stalled || reason == TransferStop::Oversized) {
            stalled_host = host ? host : "";
            stalled_limit = limit;
        }
        return true;
    }
    std::string stall_text() {
        std::lock_guard lock(mutex);
        if (stop.load() == TransferStop::Oversized) return oversized_advertisement_text(stalled_host, bound);
        return stalled_transfer_text(stalled_host, stalled_limit);
    }
    // Counts what a connection received while the listing is read; false past the bound.
    bool within_bound(const char* data, std::size_t n) {
        if (!watched || !listing) return true;
        listed_bytes += n;
        listed_lines += static_cast<std::uint64_t>(std::count(data, data + n, '\n'));
        return listed_bytes <= bound.bytes && listed_lines <= bound.refs;
    }
    void start_watchdog();
    void watch_sockets(std::stop_token token);
};

namespace {

thread_local std::shared_ptr<TransferWatchState> current_watch;

}  // namespace

// The stream. Its first members are laid out as libgit2's own socket stream, whose socket
// the SSH transport takes from that place.
struct TransferSocket {
    git_stream parent;
    char* host;
    char* port;
    int fd;
    std::atomic<bool> streamed;  // read or written through the stream at least once
    bool shut;                   // shut down by the watchdog (guarded by the watch's mutex)
    std::shared_ptr<TransferWatchState>* watch;
};
static_assert(std::is_standard_layout_v<TransferSocket>);
static_assert(offsetof(TransferSocket, parent) == 0);

namespace {

TransferSocket& socket_of(git_stream* stream) { return *reinterpret_cast<TransferSocket*>(stream); }

// No exception may cross libgit2: a stream function that throws fails instead.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        git_error_set_str(GIT_ERROR_NET, e.what());
    } catch (...) {
        git_error_set_str(GIT_ERROR_NET, "unexpected failure in a transfer's connection");
    }
    return -1;
}
TransferWatchState& watch_of(const TransferSocket& s) { return **s.watch; }

// Sets libgit2's error for a stopped transfer; always -1.
int stopped(const TransferSocket& s) {
    TransferWatchState& w = watch_of(s);
    if (w.stop.load() == TransferStop::Cancelled) {
        git_error_set_str(GIT_ERROR_NET, "the operation was cancelled");
    } else {
        git_error_set_str(GIT_ERROR_NET, w.stall_text().c_str());
    }
    return -1;
}

// Whether the transfer has stopped (or is to stop now: cancelled, or no byte since `since`).
bool must_stop(TransferSocket& s, Clock::time_point since) {
    TransferWatchState& w = watch_of(s);
    if (w.stop.load() != TransferStop::None) return true;
    if (w.cancel.is_set()) {
        w.stop_for(TransferStop::Cancelled, s.host, {});
        return true;
    }
    if (const milliseconds limit = transfer_stall_limit(); Clock::now() - since >= limit) {
        w.stop_for(TransferStop::Stalled, s.host, limit);
        return true;
    }
    return false;
}

// Waits until the socket is ready for `events`: 0, or -1 with libgit2's error set.
int wait_ready(TransferSocket& s, short events) {
    const auto since = Clock::now();
    for (;;) {
        if (must_stop(s, since)) return stopped(s);
        pollfd p{s.fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(kSlice.count()));
        if (rc > 0) return 0;
        if (rc < 0 && errno != EINTR) {
            git_error_set(GIT_ERROR_OS, "could not wait for the connection to %s: %s", s.host, std::strerror(errno));
            return -1;
        }
    }
}

// Whether a non-blocking connect has completed (ready to write, no pending error).
bool connected(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
           error == 0;
}

void unregister(TransferSocket& s) {
    TransferWatchState& w = watch_of(s);
    std::lock_guard lock(w.mutex);
    std::erase(w.sockets, &s);
}

int connect_socket(git_stream* stream) {
    TransferSocket& s = socket_of(stream);
    TransferWatchState& w = watch_of(s);
    if (must_stop(s, Clock::now())) return stopped(s);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* info = nullptr;
    if (int rc = ::getaddrinfo(s.host, s.port, &hints, &info); rc != 0) {
        git_error_set(GIT_ERROR_NET, "failed to resolve address for %s: %s", s.host, ::gai_strerror(rc));
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(info, ::freeaddrinfo);
    int last_error = 0;
    for (addrinfo* a = info; a; a = a->ai_next) {
        // Closed at the end of this attempt unless the stream keeps it; the stream lets go of it
        // first, so that nothing shuts down a descriptor already closed.
        shared_contracts::UniqueFd candidate(
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!candidate) {
            last_error = errno;
            continue;
        }
        const int fd = candidate.get();
        s.fd = fd;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last_error = errno;
                s.fd = -1;
                continue;
            }
            // A connection the server has accepted is kept even when the transfer stopped
            // meanwhile: its first read or write reports the stop. (libgit2 does not free a
            // git:// push stream whose connect fails.)
            if (wait_ready(s, POLLOUT) < 0 && !connected(fd)) {
                s.fd = -1;
                return -1;
            }
            int so_error = 0;
            socklen_t length = sizeof so_error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) so_error = errno;
            if (so_error != 0) {
                last_error = so_error;
                s.fd = -1;
                continue;
            }
        }
        candidate.release();  // the stream's now: close_socket closes it
        w.note_activity();
        if (w.watched) {
            std::lock_guard lock(w.mutex);
            w.sockets.push_back(&s);
            w.start_watchdog();
        }
        return 0;
    }
    git_error_set(GIT_ERROR_OS, "failed to connect to %s: %s", s.host,
                  last_error ? std::strerror(last_error) : "no address");
    return -1;
}

ssize_t read_socket(git_stream* stream, void* data, size_t length) {
    TransferSocket& s = socket_of(stream);
    s.streamed.store(true);
    const auto since = Clock::now();
    for (;;) {
        if (must_stop(s, since)) return stopped(s);
        const ssize_t n = ::recv(s.fd, data, length, 0);
        if (n >= 0) {
            watch_of(s).note_activity();
            if (!watch_of(s).within_bound(static_cast<const char*>(data), static_cast<std::size_t>(n))) {
                watch_of(s).stop_for(TransferStop::Oversized, s.host, {});
                return stopped(s);
            }
            return n;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            git_error_set(GIT_ERROR_NET, "error receiving data from socket: %s", std::strerror(errno));
            return -1;
        }
        if (wait_ready(s, POLLIN) < 0) return -1;
    }
}

ssize_t write_socket(git_stream* stream, const char* data, size_t length) {
    TransferSocket& s = socket_of(stream);
    s.streamed.store(true);
    const auto since = Clock::now();
    for (;;) {
        if (must_stop(s, since)) return stopped(s);
        const ssize_t n = ::send(s.fd, data, length, MSG_NOSIGNAL);
        if (n >= 0) {
            watch_of(s).note_activity();
            return n;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            git_error_set(GIT_ERROR_NET, "error sending data to socket: %s", std::strerror(errno));
            return -1;
        }
        if (wait_ready(s, POLLOUT) < 0) return -1;
    }
}

int socket_connect(git_stream* stream) { return guarded([&] { return connect_socket(stream); }); }
ssize_t socket_read(git_stream* stream, void* data, size_t length) {
    return guarded([&] { return read_socket(stream, data, length); });
}
ssize_t socket_write(git_stream* stream, const char* data, size_t length, int) {
    return guarded([&] { return write_socket(stream, data, length); });
}

int close_socket(git_stream* stream) {
    TransferSocket& s = socket_of(stream);
    if (s.fd < 0) return 0;
    unregister(s);
    return shared_contracts::UniqueFd(std::exchange(s.fd, -1)).close() == 0 ? 0 : -1;
}

int socket_close(git_stream* stream) { return guarded([&] { return close_socket(stream); }); }

void socket_free(git_stream* stream) {
    TransferSocket& s = socket_of(stream);
    socket_close(stream);
    std::free(s.host);
    std::free(s.port);
    delete s.watch;
    delete &s;
}

int socket_new(git_stream** out, const char* host, const char* port) {
    try {
        auto* s = new TransferSocket{};
        s->parent.version = GIT_STREAM_VERSION;
        s->parent.connect = socket_connect;
        s->parent.read = socket_read;
        s->parent.write = socket_write;
        s->parent.close = socket_close;
        s->parent.free = socket_free;
        s->host = ::strdup(host ? host : "");
        s->port = ::strdup(port ? port : "");
        s->fd = -1;
        s->watch = new std::shared_ptr<TransferWatchState>(current_watch ? current_watch
                                                                          : std::make_shared<TransferWatchState>());
        *out = &s->parent;
        return 0;
    } catch (...) {
        git_error_set_oom();
        return -1;
    }
}

// Milliseconds since data last went each way on a TCP socket (the smaller), or nothing.
std::optional<milliseconds> kernel_idle_time(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    return milliseconds(std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent));
}

}  // namespace

// ---- the watchdog of sockets used directly (SSH) ------------------------------------------

void TransferWatchState::start_watchdog() {
    if (ended || watchdog.joinable()) return;
    watchdog = std::jthread([this](std::stop_token token) { watch_sockets(token); });
}

void TransferWatchState::watch_sockets(std::stop_token token) {
    std::unique_lock lock(mutex);
    while (!token.stop_requested()) {
        wake.wait_for(lock, token, kSlice, [] { return false; });
        if (token.stop_requested()) break;
        if (stop.load() == TransferStop::None) {
            if (cancel.is_set()) {
                stop.store(TransferStop::Cancelled);
            } else {
                const milliseconds limit = transfer_stall_limit();
                for (TransferSocket* s : sockets) {
                    if (s->streamed.load()) continue;
                    const milliseconds idle = std::min(kernel_idle_time(s->fd).value_or(since_activity()), since_activity());
                    if (idle < limit) continue;
                    stop_locked(TransferStop::Stalled, s->host, limit);
                    break;
                }
            }
        }
        if (stop.load() == TransferStop::None) continue;
        for (TransferSocket* s : sockets) {
            if (s->streamed.load() || s->shut) continue;
            ::shutdown(s->fd, SHUT_RDWR);
            s->shut = true;
        }
    }
}

// ---- the watch ----------------------------------------------------------------------------

milliseconds transfer_stall_limit() { return milliseconds(stall_limit_ms.load()); }

void set_transfer_stall_limit(milliseconds limit) { stall_limit_ms.store(limit.count()); }

AdvertisementBound advertisement_bound() { return AdvertisementBound{bound_bytes.load(), bound_refs.load()}; }

void set_advertisement_bound(AdvertisementBound bound) {
    bound_bytes.store(bound.bytes);
    bound_refs.store(bound.refs);
}

std::string oversized_advertisement_text(const std::string& host, AdvertisementBound bound) {
    return fmt::format("The server {} sent a list of references larger than any real repository's (more than {} "
                       "references or {} MiB), so the transfer was stopped; check the remote's URL",
                       host, bound.refs, bound.bytes >> 20);
}

std::string stalled_transfer_text(const std::string& host, milliseconds limit) {
    return fmt::format("The server {} stopped responding: nothing was received from it or sent to it for {}, so the "
                       "transfer was stopped",
                       host, duration_text(limit));
}

TransferWatch::TransferWatch(const CancellationFlag& cancel_flag)
    : state_(std::make_shared<TransferWatchState>()), previous_(current_watch) {
    state_->cancel = cancel_flag;
    state_->watched = true;
    current_watch = state_;
}

TransferWatch::~TransferWatch() {
    current_watch = previous_;
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
    }
    if (state_->watchdog.joinable()) {
        state_->watchdog.request_stop();
        state_->watchdog.join();
    }
}

void TransferWatch::note_activity() { state_->note_activity(); }

void TransferWatch::end_listing() { state_->listing = false; }

TransferStop TransferWatch::stop_reason() const { return state_->stop.load(); }

std::string TransferWatch::stall_text() const {
    if (state_->stop.load() != TransferStop::Stalled && state_->stop.load() != TransferStop::Oversized) return {};
    return state_->stall_text();
}

void register_transfer_socket_stream() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        git_stream_registration registration{};
        registration.version = GIT_STREAM_VERSION;
        registration.init = socket_new;
        registration.wrap = nullptr;
        git_stream_register(GIT_STREAM_STANDARD, &registration);
    });
}

}  // namespace git_logic::remotes
