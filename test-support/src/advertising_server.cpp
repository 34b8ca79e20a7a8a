#include "test_support/advertising_server.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>

namespace test_support {

AdvertisingServer::AdvertisingServer(std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", STRAVEL_ADVERTISING_SERVER_SCRIPT});
    process_ = std::make_unique<BackgroundProcess>(args);
    port_ = static_cast<std::uint16_t>(std::stoi(process_->expect_line("the advertising server to print its port")));
}

AdvertisingServer AdvertisingServer::endless(std::size_t name_length) {
    return AdvertisingServer({"endless", std::to_string(name_length)});
}

AdvertisingServer AdvertisingServer::listing(const std::vector<std::pair<std::string, std::string>>& refs,
                                             const std::filesystem::path& scratch) {
    const auto file = scratch / "advertised-refs";
    std::ofstream out(file, std::ios::binary);
    for (const auto& [oid, name] : refs) {
        out << oid << ' ';
        for (const char c : name) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x7f || c == '\\') out << fmt::format("\\x{:02x}", byte);
            else out << c;
        }
        out << '\n';
    }
    out.close();
    return AdvertisingServer({"refs", file.string()});
}

std::string AdvertisingServer::url_for(const std::string& repository_name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + repository_name;
}

bool AdvertisingServer::wait_for_streaming() {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        auto line = process_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
        if (!line) return false;
        if (*line == "streaming") return true;
    }
    return false;
}

}  // namespace test_support
