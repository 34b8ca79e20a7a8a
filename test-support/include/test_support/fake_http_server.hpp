#pragma once
// A stand-in HTTP service on 127.0.0.1: answers each request with the next canned response of
// a queue (500 when the queue is empty) and records what it was sent. A canned response may
// hang: the server then holds the connection open and answers nothing until it is released or
// the client closes the connection. One connection is served at a time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/hang_guard.hpp"

namespace test_support {

struct CannedResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";  // "" sends none
    bool hang = false;

    static CannedResponse json(std::string body, int status = 200) { return {status, std::move(body)}; }
    static CannedResponse hanging() { return {200, "", "", true}; }
};

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of a header (names compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

class FakeHttpServer {
public:
    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string origin() const;
    void push(CannedResponse response);
    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests arrived; false only when the hang guard ran out.
    bool wait_for_requests(std::size_t count) const;
    // Ends every hanging answer (the connection is closed without a response).
    void release_hanging();
    // Called on the server's thread with each request once it is recorded, before the answer.
    void on_request(std::function<void(const RecordedRequest&)> hook);

private:
    void serve();
    void handle(int fd);

    int listen_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<CannedResponse> queue_;
    std::vector<RecordedRequest> requests_;
    std::function<void(const RecordedRequest&)> hook_;
    bool stopping_ = false;
    bool released_ = false;
    std::thread thread_;
};

}  // namespace test_support
