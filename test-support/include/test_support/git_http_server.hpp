#pragma once
// A loopback Git host for fetch, push and clone tests: the bare repositories below `root`
// served by `git http-backend` on 127.0.0.1, behind HTTP basic auth.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "test_support/process.hpp"

namespace test_support {

class GitHttpServer {
public:
    GitHttpServer(std::filesystem::path root, std::string user, std::string password);
    ~GitHttpServer();

    std::uint16_t port() const { return port_; }
    // http://127.0.0.1:<port>/<name>
    std::string url_for(std::string_view repository_name) const;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::unique_ptr<BackgroundProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace test_support
