/*
 * Collects the subcommands that register themselves during static initialization, then runs the
 * one named by the first argument. Registrations share one list, which main searches before
 * passing on the remaining arguments. The handler's return value becomes the exit status; an
 * unknown name or a wrong argument count prints usage and gives 2.
 */
#include <fmt/core.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "subcommand.hpp"

namespace bench {

static std::vector<Subcommand>& registry() {
    // Built on the first call, so a registration from another file works whatever order the files'
    // statics are initialized in.
    static std::vector<Subcommand> commands;
    return commands;
}

bool register_subcommand(Subcommand command) {
    registry().push_back(command);
    return true;
}

const std::vector<Subcommand>& subcommands() { return registry(); }

}  // namespace bench

namespace {

int usage() {
    // A copy, so sorting for display leaves the registry's order alone.
    auto commands = bench::subcommands();
    std::sort(commands.begin(), commands.end(), [](auto& a, auto& b) { return a.name < b.name; });
    std::string list;
    for (const auto& c : commands) list += fmt::format("\n  stravel-bench {}", c.usage);
    fmt::print(stderr, "usage: stravel-bench COMMAND ARGS...{}\n", list);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    // Standard output carries each command's result alone (JSON, for the scripts); whatever is
    // logged goes to standard error. Every logger made later takes the default's sinks.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("stravel-bench", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    std::string name = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& c : bench::subcommands()) {
        if (c.name != name) continue;
        // Both bounds are inclusive, and handlers index args relying on them: `log REPO HEAD` has
        // two arguments where log needs three, so it stops here.
        if (args.size() < c.min_args || args.size() > c.max_args) {
            fmt::print(stderr, "usage: stravel-bench {}\n", c.usage);
            return 2;
        }
        return c.run(args);
    }
    return usage();
}
