// `stravel-bench view-model REPO`: the view model JSON, built on its three threads with the
// commit graph loaded from and saved to the repository's cache file as the application does.
#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "git_logic/graph_cache/graph_cache_file.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/view_model/view_model.hpp"
#include "shared_contracts/json_writer.hpp"
#include "subcommand.hpp"

namespace {

namespace accel = git_logic::graph_cache;

int run_view_model(std::span<const std::string> args) {
    spdlog::set_level(spdlog::level::warn);  // standard output carries the JSON alone
    std::string cache;
    {
        auto repository = git_logic::repository::open_repository(args[0]);
        if (!repository) {
            fmt::print(stderr, "cannot open {}: {}\n", args[0], repository.error().text());
            return 1;
        }
        cache = accel::graph_cache_path(repository->get());
    }
    auto graph = accel::make_shared_graph(accel::AccelerationStructure::load_from_file(cache));
    const std::size_t loaded = graph->graph.node_count();
    auto view = git_logic::view_model::build_view_model(args[0], std::nullopt, graph);
    if (!view) {
        fmt::print(stderr, "{}\n", view.error().display());
        return 1;
    }
    if (graph->graph.node_count() != loaded)
        if (auto ec = graph->graph.save_to_file(cache)) fmt::print(stderr, "cannot save {}: {}\n", cache, ec.message());
    fmt::print("{}\n", shared_contracts::to_json(*view));
    return 0;
}

const bool registered = bench::register_subcommand({"view-model", "view-model REPO", 1, 1, &run_view_model});

}  // namespace
