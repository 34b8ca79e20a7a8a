#pragma once
// The logger of the commit-graph module (target "git_logic::acceleration_structure").
#include <spdlog/logger.h>

namespace git_logic::graph_cache {

inline constexpr const char* kAccelerationLogTarget = "git_logic::acceleration_structure";

spdlog::logger& acceleration_logger();

}  // namespace git_logic::graph_cache
