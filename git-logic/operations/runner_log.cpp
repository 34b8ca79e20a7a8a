/*
 * Hands out loggers: the runner's is looked up once and kept, an operation's on each call by
 * target name.
 */
#include "git_logic/operations/runner_log.hpp"

#include "shared_contracts/logging.hpp"

namespace git_logic::operations {

spdlog::logger& runner_logger() {
    static spdlog::logger& logger = shared_contracts::target_logger(kRunnerLogTarget);
    return logger;
}

spdlog::logger& operation_logger(const char* target) { return shared_contracts::target_logger(target); }

}  // namespace git_logic::operations
