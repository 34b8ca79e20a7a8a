#pragma once
// A loopback Git HTTP server that only lists references (smart HTTP, protocol v0), for tests of
// what a client does with the list: one that never ends, or a given list (names as raw bytes).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support/script_server.hpp"

namespace test_support {

class AdvertisingServer : public ScriptServer {
public:
    // An answer that never ends: refs/heads/e<n>, each name `name_length` characters long.
    static AdvertisingServer endless(std::size_t name_length);
    // The references (object id, name), then the end of the list; `scratch` holds the list file.
    static AdvertisingServer listing(const std::vector<std::pair<std::string, std::string>>& refs,
                                     const std::filesystem::path& scratch);

private:
    explicit AdvertisingServer(std::vector<std::string> args);
};

}  // namespace test_support
