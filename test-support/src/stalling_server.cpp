/*
 * Runs a server script that stops answering at a chosen point, so that tests can exercise timeouts
 * and cancelling. The factories pick the mode, and the wait methods follow the words the script
 * prints.
 */
#include "test_support/stalling_server.hpp"

#include <chrono>
#include <stdexcept>

namespace test_support {

StallingServer::StallingServer(std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", STRAVEL_STALLING_SERVER_SCRIPT});
    process_ = std::make_unique<BackgroundProcess>(args);
    port_ = static_cast<std::uint16_t>(std::stoi(process_->expect_line("the stalling server to print its port")));
}

StallingServer StallingServer::silent() { return StallingServer({"silent"}); }

StallingServer StallingServer::sending_only(const std::string& text) { return StallingServer({"prefix", text}); }

StallingServer StallingServer::relaying(std::uint16_t port, std::size_t limit) {
    return StallingServer({"relay", std::to_string(port), std::to_string(limit)});
}

// Lines other than the wanted one are consumed: an "accepted" read while waiting for "stalled" is
// gone, so a test that needs both waits for the connection first. Returns false when the time
// shared by all reads runs out or the output ends.
bool StallingServer::wait_for(const std::string& wanted) {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        auto line = process_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
        if (!line) return false;
        if (*line == wanted) return true;
    }
    return false;
}

bool StallingServer::wait_for_connection() { return wait_for("accepted"); }

bool StallingServer::wait_for_stall() { return wait_for("stalled"); }

}  // namespace test_support
