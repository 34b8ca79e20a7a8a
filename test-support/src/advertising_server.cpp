/*
 * Prepares the arguments of a script server that advertises refs, either endlessly or from a
 * written list, and leaves starting it to ScriptServer.
 */
#include "test_support/advertising_server.hpp"

#include <fmt/format.h>

#include <fstream>

namespace test_support {

AdvertisingServer::AdvertisingServer(std::vector<std::string> args)
    : ScriptServer(STRAVEL_ADVERTISING_SERVER_SCRIPT, std::move(args), "the advertising server to print its port") {}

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
            // Escaping control bytes and the backslash keeps each ref on one line and the escapes
            // unambiguous: a newline becomes `\x0a`, a backslash `\x5c`.
            if (byte < 0x20 || byte >= 0x7f || c == '\\') out << fmt::format("\\x{:02x}", byte);
            else out << c;
        }
        out << '\n';
    }
    // Flushes the list to disk before the script is started.
    out.close();
    return AdvertisingServer({"refs", file.string()});
}

}  // namespace test_support
