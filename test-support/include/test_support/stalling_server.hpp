#pragma once
// A loopback server that stops answering: it accepts connections and then sends nothing (or
// only a first part of an answer, or relays a real server until some bytes have passed), and
// holds every connection open until it is stopped. For tests of transfers that must end on
// their own or on cancellation.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support/process.hpp"

namespace test_support {

class StallingServer {
public:
    // Accepts and never sends a byte.
    static StallingServer silent();
    // Sends `text` on every connection, then nothing more.
    static StallingServer sending_only(const std::string& text);
    // Relays each connection to 127.0.0.1:`port` until `limit` bytes have passed (both ways
    // together), then stalls.
    static StallingServer relaying(std::uint16_t port, std::size_t limit);

    std::uint16_t port() const { return port_; }
    // Waits until the server has accepted a connection; false only when the server ended first or
    // the hang guard ran out.
    bool wait_for_connection();
    // Waits (the same) until a relay has stopped passing bytes.
    bool wait_for_stall();

private:
    explicit StallingServer(std::vector<std::string> args);
    bool wait_for(const std::string& line);

    std::unique_ptr<BackgroundProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace test_support
