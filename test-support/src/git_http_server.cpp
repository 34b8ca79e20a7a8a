/*
 * Serves the repositories below a root folder over loopback HTTP by running a Python script as a
 * child process, which ends with this object.
 */
#include "test_support/git_http_server.hpp"

#include <stdexcept>

namespace test_support {

GitHttpServer::GitHttpServer(std::filesystem::path root, std::string user, std::string password)
    : root_(std::move(root)) {
    ProcessOptions options;
    options.env["GIT_CONFIG_NOSYSTEM"] = "1";
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"python3", STRAVEL_GIT_SERVER_SCRIPT, root_.string(), user, password}, options);
    // Blocks until the script prints its port; a first line that is not a number makes std::stoi
    // throw.
    port_ = static_cast<std::uint16_t>(std::stoi(process_->expect_line("the loopback git server to print its port")));
}

GitHttpServer::~GitHttpServer() = default;

std::string GitHttpServer::url_for(std::string_view repository_name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(repository_name);
}

}  // namespace test_support
