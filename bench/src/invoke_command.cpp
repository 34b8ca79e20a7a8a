// stravel-bench invoke: runs the back end without a window. That needs the whole application
// (web-view layer aside), so it lives in its own executable, stravel-invoke, next to this one;
// the engine subcommands stay free of the application's libraries and start quickly.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "subcommand.hpp"

namespace {

int run_invoke(std::span<const std::string> args) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "invoke: cannot locate this executable: %s\n", ec.message().c_str());
        return 1;
    }
    const std::string program = (self.parent_path() / "stravel-invoke").string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "invoke: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
}

const bool registered = bench::register_subcommand(
    {"invoke", "invoke [--app-dir DIR] [--open REPO] COMMAND ARGS-JSON [COMMAND ARGS-JSON ...]", 2, 100000, &run_invoke});

}  // namespace
