// `stravel-bench status REPO [THREADS]`: the working-tree status scan as a JSON array of
// ChangedFile records, the list the view model carries.
#include <fmt/core.h>

#include <charconv>
#include <cstdio>

#include "git_logic/status/working_tree_status.hpp"
#include "shared_contracts/json_writer.hpp"
#include "subcommand.hpp"

namespace {

// Returns 2 for a bad THREADS and 1 for a failed scan, with the reason on standard error, so
// standard output then stays empty. args[0] is read unchecked and relies on the minimum of one
// argument registered below.
int run_status(std::span<const std::string> args) {
    git_logic::status::WorkingTreeStatusOptions options;
    if (args.size() > 1) {
        unsigned threads = 0;
        const auto& t = args[1];
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), threads);
        // from_chars stops at the first character it can't use, so "4x" parses as 4 and only the
        // end check refuses it; a value too large for unsigned sets ec.
        if (ec != std::errc() || end != t.data() + t.size() || threads == 0) {
            fmt::print(stderr, "THREADS must be a positive number, not '{}'\n", t);
            return 2;
        }
        options.thread_count = threads;
    }
    auto files = git_logic::status::compute_working_tree_status(args[0], options);
    if (!files) {
        fmt::print(stderr, "{}\n", files.error().display());
        return 1;
    }
    std::string json = shared_contracts::to_json(*files);
    json.push_back('\n');
    std::fwrite(json.data(), 1, json.size(), stdout);
    return 0;
}

const bool registered = bench::register_subcommand({"status", "status REPO [THREADS]", 1, 2, &run_status});

}  // namespace
