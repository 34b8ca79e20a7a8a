/*
 * Runs a Python server script as a child process, takes its port from the first line it prints,
 * and then follows its later output for progress. Constructing it blocks until the port is known.
 */
#include "test_support/script_server.hpp"

#include <chrono>

#include "test_support/hang_guard.hpp"

namespace test_support {

ScriptServer::ScriptServer(const char* script, std::vector<std::string> args, const char* what) {
    args.insert(args.begin(), {"python3", script});
    process_ = std::make_unique<BackgroundProcess>(args);
    port_ = static_cast<std::uint16_t>(std::stoi(process_->expect_line(what)));
}

std::string ScriptServer::url_for(const std::string& repository_name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + repository_name;
}

bool ScriptServer::wait_for_streaming() {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        // Each read gets only the time left, so unrelated lines, which are read and dropped,
        // cannot extend the wait.
        auto line = process_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
        // Nothing came before the deadline, or the script closed its output.
        if (!line) return false;
        if (*line == "streaming") return true;
    }
    return false;
}

}  // namespace test_support
