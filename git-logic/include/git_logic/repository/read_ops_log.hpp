#pragma once
// The logger of the repository-reading module (target "git_logic::read_ops").
#include <spdlog/logger.h>

namespace git_logic::repository {

inline constexpr const char* kReadOpsLogTarget = "git_logic::read_ops";

// The logger registered under the target name; when the application has not registered one,
// a logger sharing the default logger's sinks is created and registered on first use.
spdlog::logger& read_ops_logger();

}  // namespace git_logic::repository
