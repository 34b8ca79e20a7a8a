/*
 * Looks the read operations' logger up on the first call and returns that reference afterwards.
 */
#include "git_logic/repository/read_ops_log.hpp"

#include "shared_contracts/logging.hpp"

namespace git_logic::repository {

spdlog::logger& read_ops_logger() {
    static spdlog::logger& logger = shared_contracts::target_logger(kReadOpsLogTarget);
    return logger;
}

}  // namespace git_logic::repository
