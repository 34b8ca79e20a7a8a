/*
 * Moves cache files as raw bytes, asks git for the counts the walk is measured against, and copies
 * a graph's nodes out so that two graphs can be compared, order included. A file that cannot be
 * opened reads as an empty string.
 */
#pragma once
// Helpers of the commit-graph tests.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "../read_ops_test_util.hpp"
#include "git_logic/graph_cache/commit_graph.hpp"

namespace graph_test {

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    // Opening a stream does not create missing folders, so they are made first.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// git rev-list --left-right --count L...R as {left, right}.
inline std::pair<std::uint64_t, std::uint64_t> git_left_right(const test_support::TempRepo& repo,
                                                              const std::string& left, const std::string& right) {
    const std::string out = repo.git({"rev-list", "--left-right", "--count", left + "..." + right});
    const auto tab = out.find('\t');
    EXPECT_NE(tab, std::string::npos) << out;
    // Git prints the two counts with a tab between them: for "3", tab, "0" this gives {3, 0}.
    // stoull stops at the newline after the second number.
    return {std::stoull(out.substr(0, tab)), std::stoull(out.substr(tab + 1))};
}

// Every node of a graph in bucket order.
inline std::vector<git_logic::graph_cache::GraphNode> all_nodes(
    const git_logic::graph_cache::AccelerationStructure& graph) {
    std::vector<git_logic::graph_cache::GraphNode> out;
    graph.for_each_node([&](const git_logic::graph_cache::GraphNode& node) { out.push_back(node); });
    return out;
}

}  // namespace graph_test
