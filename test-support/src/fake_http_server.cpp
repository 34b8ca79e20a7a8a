/*
 * Answers HTTP requests on a loopback port with responses queued by the test, and records what was
 * asked. One background thread accepts a connection, reads one request, runs the hook, records the
 * request, takes the next queued response and closes the connection, so requests are handled
 * strictly one after another. The test's threads share the queue, the records, the hook and the
 * flags with it under one mutex; a condition variable reports new records, and a pipe wakes the
 * thread for shutdown.
 */
#include "test_support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace test_support {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Repeats because `send` may take only part of the data. MSG_NOSIGNAL turns a client that has gone
// into an error return instead of a SIGPIPE that would end the test process.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// Names compare without regard to case; of repeated headers the first one received wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (lower(n) == lower(name)) return v;
    }
    return std::nullopt;
}

FakeHttpServer::FakeHttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which `getsockname` reads back after the bind.
    addr.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::pipe2(wake_fds_, O_CLOEXEC) != 0)
        throw std::runtime_error("the fake HTTP server could not listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since `serve` uses the listening socket and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

// The flag ends a hanging answer, and the byte in the pipe ends the `poll` in `serve`. The
// descriptors are closed only after the join, because the thread uses them until then.
FakeHttpServer::~FakeHttpServer() {
    {
        std::scoped_lock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    [[maybe_unused]] auto w = ::write(wake_fds_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::close(wake_fds_[0]);
    ::close(wake_fds_[1]);
}

std::string FakeHttpServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeHttpServer::push(CannedResponse response) {
    std::scoped_lock lock(mutex_);
    queue_.push_back(std::move(response));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::scoped_lock lock(mutex_);
    return requests_;
}

// Counts every request since construction, not since the last call; false when the hang guard runs
// out first.
bool FakeHttpServer::wait_for_requests(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return requests_.size() >= count; });
}

// Lets go for good: nothing here resets the flag, so later hanging responses end at once too. A
// released request gets no answer, its connection is just closed.
void FakeHttpServer::release_hanging() {
    {
        std::scoped_lock lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void FakeHttpServer::on_request(std::function<void(const RecordedRequest&)> hook) {
    std::scoped_lock lock(mutex_);
    hook_ = std::move(hook);
}

void FakeHttpServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before the listening socket, so a stop wins over a connection that is waiting.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
        std::scoped_lock lock(mutex_);
        if (stopping_) return;
    }
}

void FakeHttpServer::handle(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    // Headers, then as many body bytes as Content-Length says.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    std::string_view head(data.data(), header_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    request.method = std::string(request_line.substr(0, sp1));
    // For `GET /a HTTP/1.1` the spaces are at 3 and 6, so the target is the 2 characters from 4:
    // `/a`.
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t content_length = 0;
    for (auto pos = line_end; pos != std::string_view::npos && pos < head.size();) {
        // `pos` stands on the CRLF that ends the previous line, hence the 2. The last header has
        // no CRLF within `head`, so `end` is npos and the loop stops after it.
        const auto start = pos + 2;
        auto end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string name(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            if (lower(name) == "content-length") content_length = std::stoul(std::string(value));
            request.headers.emplace_back(std::move(name), std::string(value));
        }
        pos = end;
    }
    // The reads above may already have taken in part of the body; 4 skips the blank line's
    // `\r\n\r\n`.
    std::string body = data.substr(header_end + 4);
    while (body.size() < content_length) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = std::move(body);

    // Sent when the queue is empty, so an unexpected request gets an error rather than silence.
    CannedResponse response{500, "no canned response", "text/plain"};
    std::function<void(const RecordedRequest&)> hook;
    {
        std::scoped_lock lock(mutex_);
        hook = hook_;
    }
    // Runs without the lock and before a response is chosen, so the hook may call `push` to supply
    // the answer to this very request. `requests()` does not list the request yet.
    if (hook) hook(request);
    {
        std::scoped_lock lock(mutex_);
        requests_.push_back(std::move(request));
        if (!queue_.empty()) {
            response = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    changed_.notify_all();
    if (response.hang) {
        // Until released, stopped, or the client gives up and closes the connection.
        for (;;) {
            {
                std::scoped_lock lock(mutex_);
                if (stopping_ || released_) return;
            }
            pollfd pfd{fd, POLLIN, 0};
            // Wakes every 20 ms to look at the flags again, as the poll watches only the client.
            // Bytes that still arrive are dropped; a `recv` of 0 means the client has closed.
            if (::poll(&pfd, 1, 20) > 0) {
                if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
            }
        }
    }
    std::string out = fmt::format("HTTP/1.1 {} Canned\r\nContent-Length: {}\r\nConnection: close\r\n", response.status,
                                  response.body.size());
    if (!response.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", response.content_type);
    out += "\r\n";
    out += response.body;
    write_all(fd, out);
}

}  // namespace test_support
