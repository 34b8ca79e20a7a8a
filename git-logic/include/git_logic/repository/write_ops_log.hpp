#pragma once
// The logger of the write primitives (target "git_logic::write_ops").
#include <spdlog/logger.h>

namespace git_logic::repository {

inline constexpr const char* kWriteOpsLogTarget = "git_logic::write_ops";

// The logger registered under the target name; when the application has not registered one,
// a logger sharing the default logger's sinks is created and registered on first use.
spdlog::logger& write_ops_logger();

}  // namespace git_logic::repository
