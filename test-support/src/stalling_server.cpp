#include "test_support/stalling_server.hpp"

#include <stdexcept>

namespace test_support {

StallingServer::StallingServer(std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", STRAVEL_STALLING_SERVER_SCRIPT});
    process_ = std::make_unique<BackgroundProcess>(args);
    auto line = process_->read_line(15000);
    if (!line || line->empty()) throw std::runtime_error("the stalling server did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(*line));
}

StallingServer StallingServer::silent() { return StallingServer({"silent"}); }

StallingServer StallingServer::sending_only(const std::string& text) { return StallingServer({"prefix", text}); }

StallingServer StallingServer::relaying(std::uint16_t port, std::size_t limit) {
    return StallingServer({"relay", std::to_string(port), std::to_string(limit)});
}

bool StallingServer::wait_for(const std::string& wanted, int timeout_ms) {
    while (auto line = process_->read_line(timeout_ms))
        if (*line == wanted) return true;
    return false;
}

bool StallingServer::wait_for_connection(int timeout_ms) { return wait_for("accepted", timeout_ms); }

bool StallingServer::wait_for_stall(int timeout_ms) { return wait_for("stalled", timeout_ms); }

}  // namespace test_support
