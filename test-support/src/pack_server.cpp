/*
 * Starts the pack server script in one of three modes, each factory passing the mode word first
 * and its operands after it, while ScriptServer runs the process and reads the port.
 */
#include "test_support/pack_server.hpp"

namespace test_support {

PackServer::PackServer(std::vector<std::string> args)
    : ScriptServer(STRAVEL_PACK_SERVER_SCRIPT, std::move(args), "the pack server to print its port") {}

PackServer PackServer::short_pack(const std::filesystem::path& repository, const std::string& omitted) {
    return PackServer({"short", repository.string(), omitted});
}

PackServer PackServer::given_pack(const std::filesystem::path& repository, const std::filesystem::path& pack) {
    return PackServer({"given", repository.string(), pack.string()});
}

// The claimed number travels as decimal text, because the script takes its operands from the
// command line.
PackServer PackServer::endless(std::uint64_t claimed) { return PackServer({"endless", std::to_string(claimed)}); }

}  // namespace test_support
