#pragma once
// The logger of one log target ("git_stravel::persistence", ...): the one the application
// registered under that name, or one sharing the default logger's sinks.
#include <spdlog/logger.h>

#include "git_logic/operations/runner_log.hpp"

namespace app {

inline spdlog::logger& target_logger(const char* target) { return git_logic::operations::operation_logger(target); }

}  // namespace app
