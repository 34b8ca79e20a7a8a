#include "test_support/pack_server.hpp"

#include <chrono>

namespace test_support {

PackServer::PackServer(std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", STRAVEL_PACK_SERVER_SCRIPT});
    process_ = std::make_unique<BackgroundProcess>(args);
    port_ = static_cast<std::uint16_t>(std::stoi(process_->expect_line("the pack server to print its port")));
}

PackServer PackServer::short_pack(const std::filesystem::path& repository, const std::string& omitted) {
    return PackServer({"short", repository.string(), omitted});
}

PackServer PackServer::endless(std::uint64_t claimed) { return PackServer({"endless", std::to_string(claimed)}); }

std::string PackServer::url_for(const std::string& repository_name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + repository_name;
}

bool PackServer::wait_for_streaming() {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        auto line = process_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
        if (!line) return false;
        if (*line == "streaming") return true;
    }
    return false;
}

}  // namespace test_support
