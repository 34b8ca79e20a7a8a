// `stravel-bench graph-cache FILE N`: saves a synthetic commit graph of N nodes (one parent
// each) to FILE, loads it back and prints the two times in milliseconds.
#include <fmt/core.h>

#include <charconv>
#include <chrono>

#include "git_logic/graph_cache/commit_graph.hpp"
#include "subcommand.hpp"

namespace {

namespace accel = git_logic::graph_cache;
using shared_contracts::ObjectId;

ObjectId synthetic_id(std::uint64_t n) {
    // Spread over the buckets like real ids: mix the counter into all 20 bytes.
    ObjectId::Bytes bytes{};
    std::uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        bytes[i] = static_cast<std::uint8_t>(x >> 56);
    }
    return ObjectId(bytes);
}

int run_graph_cache(std::span<const std::string> args) {
    std::uint64_t count = 0;
    const auto& n = args[1];
    if (auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count); ec != std::errc{} || end != n.data() + n.size()) {
        fmt::print(stderr, "node count must be a whole number: {}\n", n);
        return 2;
    }
    accel::AccelerationStructure graph;
    for (std::uint64_t i = 0; i < count; ++i) {
        const ObjectId parent = synthetic_id(i + 1);
        graph.append(synthetic_id(i), static_cast<std::int64_t>(1700000000 + i), std::span(&parent, i + 1 < count ? 1 : 0));
    }
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    if (auto ec = graph.save_to_file(args[0])) {
        fmt::print(stderr, "cannot save {}: {}\n", args[0], ec.message());
        return 1;
    }
    const auto t1 = Clock::now();
    const auto loaded = accel::AccelerationStructure::load_from_file(args[0]);
    const auto t2 = Clock::now();
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    fmt::print("{{\"nodes\": {}, \"save_ms\": {:.1f}, \"load_ms\": {:.1f}}}\n", loaded.node_count(), ms(t1 - t0), ms(t2 - t1));
    return loaded.node_count() == count ? 0 : 1;
}

const bool registered = bench::register_subcommand({"graph-cache", "graph-cache FILE N", 2, 2, &run_graph_cache});

}  // namespace
