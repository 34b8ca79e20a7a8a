#pragma once
// A loopback server run as a Python script of test-support that prints its port first and, for an
// answer that never ends, "streaming" once it has sent its first megabyte. The shape the refs
// advertisement and pack servers share.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support/process.hpp"

namespace test_support {

class ScriptServer {
public:
    std::uint16_t port() const { return port_; }
    int pid() const { return process_->pid(); }
    // http://127.0.0.1:<port>/<name>
    std::string url_for(const std::string& repository_name) const;
    // Waits until an endless answer has sent its first megabyte; false when the server ended
    // first or the hang guard ran out.
    bool wait_for_streaming();

protected:
    // Runs `script` with `args`; `what` names it while its port is awaited.
    ScriptServer(const char* script, std::vector<std::string> args, const char* what);

private:
    std::unique_ptr<BackgroundProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace test_support
