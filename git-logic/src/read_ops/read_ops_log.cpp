/*
 * Looks up the read operations' logger on first use and returns it ever after.
 */
#include "git_logic/read_ops/read_ops_log.hpp"

#include "shared_contracts/logging.hpp"

namespace git_logic::read_ops {

spdlog::logger& read_ops_logger() {
    static spdlog::logger& logger = shared_contracts::target_logger(kReadOpsLogTarget);
    return logger;
}

}  // namespace git_logic::read_ops
