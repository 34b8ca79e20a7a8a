/*
 * Looks up the logger for the acceleration log target on first use and returns that same reference
 * afterwards.
 */
#include "git_logic/graph_cache/graph_cache_log.hpp"

#include "shared_contracts/logging.hpp"

namespace git_logic::graph_cache {

spdlog::logger& acceleration_logger() {
    static spdlog::logger& logger = shared_contracts::target_logger(kAccelerationLogTarget);
    return logger;
}

}  // namespace git_logic::graph_cache
