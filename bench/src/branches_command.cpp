// `stravel-bench branches REPO`: the branch list with upstreams and counts, through the commit
// graph loaded from and saved to the repository's cache file as the application does.
#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "git_logic/graph_cache/graph_cache_file.hpp"
#include "git_logic/refs/branch_list.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "shared_contracts/json_writer.hpp"
#include "subcommand.hpp"

namespace {

namespace accel = git_logic::graph_cache;

int run_branches(std::span<const std::string> args) {
    spdlog::set_level(spdlog::level::warn);  // standard output carries the JSON alone
    auto repository = git_logic::repository::open_repository(args[0]);
    if (!repository) {
        fmt::print(stderr, "cannot open {}: {}\n", args[0], repository.error().text());
        return 1;
    }
    const std::string cache = accel::graph_cache_path(repository->get());
    auto graph = accel::make_shared_graph(accel::AccelerationStructure::load_from_file(cache));
    const std::size_t loaded = graph->graph.node_count();
    auto list = git_logic::refs::list_branches_in(repository->get(), {}, graph.get());
    if (!list) {
        fmt::print(stderr, "{}\n", list.error().display());
        return 1;
    }
    // The application writes the file when the repository closes; an unchanged graph needs no write.
    if (graph->graph.node_count() != loaded)
        if (auto ec = graph->graph.save_to_file(cache)) fmt::print(stderr, "cannot save {}: {}\n", cache, ec.message());
    fmt::print("{}\n", shared_contracts::to_json(*list));
    return 0;
}

const bool registered = bench::register_subcommand({"branches", "branches REPO", 1, 1, &run_branches});

}  // namespace
