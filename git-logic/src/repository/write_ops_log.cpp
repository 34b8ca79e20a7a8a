/*
 * Looks the write operations' logger up on the first call and returns that reference afterwards.
 */
#include "git_logic/repository/write_ops_log.hpp"

#include "shared_contracts/logging.hpp"

namespace git_logic::repository {

spdlog::logger& write_ops_logger() {
    static spdlog::logger& logger = shared_contracts::target_logger(kWriteOpsLogTarget);
    return logger;
}

}  // namespace git_logic::repository
