/*
 * Hands out the logger for the acceleration structure code, looked up on first use and kept for
 * later calls.
 */
#include "git_logic/acceleration_structure/acceleration_structure_log.hpp"

#include "shared_contracts/logging.hpp"

namespace git_logic::acceleration_structure {

spdlog::logger& acceleration_logger() {
    static spdlog::logger& logger = shared_contracts::target_logger(kAccelerationLogTarget);
    return logger;
}

}  // namespace git_logic::acceleration_structure
