#pragma once
// The logger of the operation runner (target "git_logic::operations::runner"). Every line
// begins with the operation key in brackets.
#include <spdlog/logger.h>

namespace git_logic::operations {

inline constexpr const char* kRunnerLogTarget = "git_logic::operations::runner";

// The logger registered under the target name; when the application has not registered one,
// a logger sharing the default logger's sinks is created and registered on first use.
spdlog::logger& runner_logger();

// The logger of one operation module, target "git_logic::operations::<module>", made the
// same way.
spdlog::logger& operation_logger(const char* target);

}  // namespace git_logic::operations
