// `stravel-bench ahead-behind REPO REF1 REF2`: {"ahead": N, "behind": M} counted through the
// commit graph, loaded from and saved to the repository's cache file as the application does.
// "load_ms" and "count_ms" time the cache load and the count inside the process, apart from the
// process start that a whole-command comparison with git includes.
#include <fmt/core.h>

#include <chrono>

#include "git_logic/graph_cache/ahead_behind.hpp"
#include "git_logic/graph_cache/graph_cache_file.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "revision_arg.hpp"
#include "subcommand.hpp"

namespace {

namespace accel = git_logic::graph_cache;

int run_ahead_behind(std::span<const std::string> args) {
    auto repository = git_logic::repository::open_repository(args[0]);
    if (!repository) {
        fmt::print(stderr, "cannot open {}: {}\n", args[0], repository.error().text());
        return 1;
    }
    const auto local = bench::resolve_commit(repository->get(), args[1]);
    if (!local) return 1;
    const auto upstream = bench::resolve_commit(repository->get(), args[2]);
    if (!upstream) return 1;
    using Clock = std::chrono::steady_clock;
    const auto ms_since = [](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    const std::string cache = accel::graph_cache_path(repository->get());
    const auto load_start = Clock::now();
    auto graph = accel::make_shared_graph(accel::AccelerationStructure::load_from_file(cache));
    const double load_ms = ms_since(load_start);
    const std::size_t loaded = graph->graph.node_count();
    const auto count_start = Clock::now();
    auto counts = accel::graph_ahead_behind(*graph, repository->get(), *local, *upstream);
    const double count_ms = ms_since(count_start);
    if (!counts) {
        fmt::print(stderr, "{}\n", counts.error().display());
        return 1;
    }
    // The application writes the file when the repository closes; an unchanged graph needs no write.
    if (graph->graph.node_count() != loaded)
        if (auto ec = graph->graph.save_to_file(cache)) fmt::print(stderr, "cannot save {}: {}\n", cache, ec.message());
    fmt::print("{{\"ahead\": {}, \"behind\": {}, \"load_ms\": {:.2f}, \"count_ms\": {:.2f}}}\n", counts->ahead,
               counts->behind, load_ms, count_ms);
    return 0;
}

const bool registered =
    bench::register_subcommand({"ahead-behind", "ahead-behind REPO REF1 REF2", 3, 3, &run_ahead_behind});

}  // namespace
