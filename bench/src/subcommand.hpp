#pragma once
// Each engine function that stravel-bench can run registers itself here from its own file:
//   static const bool registered = bench::register_subcommand({"status", "status REPO", 1, 1, &run_status});
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct Subcommand {
    std::string_view name;
    std::string_view usage;  // e.g. "log REPO START N [TOKEN]"
    std::size_t min_args;
    std::size_t max_args;
    // Prints the result's JSON on standard output; returns the exit code.
    int (*run)(std::span<const std::string> args);
};

bool register_subcommand(Subcommand command);
const std::vector<Subcommand>& subcommands();

}  // namespace bench
