#pragma once
// A loopback Git HTTP server (smart HTTP, protocol v0) that answers a fetch with a pack no honest
// server sends: one that lacks an object, one that never ends, or one given as a file. For tests
// of what a client checks before it moves a reference, of the bounds and cancellation of a pack
// as it arrives, and of how a received pack is indexed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support/script_server.hpp"

namespace test_support {

class PackServer : public ScriptServer {
public:
    // Lists the branches of the repository at `repository`; a fetch gets what git would send
    // (the objects its wants reach and its haves do not) but for the object `omitted`.
    static PackServer short_pack(const std::filesystem::path& repository, const std::string& omitted);
    // Lists the branches of the repository at `repository`; a fetch gets the bytes of the file
    // `pack` as they are, whatever it asked for.
    static PackServer given_pack(const std::filesystem::path& repository, const std::filesystem::path& pack);
    // Lists refs/heads/main naming an object nobody has; a fetch gets a pack that claims
    // `claimed` objects and sends small distinct blobs until the client goes.
    static PackServer endless(std::uint64_t claimed = 50'000'000);

private:
    explicit PackServer(std::vector<std::string> args);
};

}  // namespace test_support
