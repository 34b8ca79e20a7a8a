#pragma once
// Loggers by target name ("git_logic::operations::runner", "auth_logic::auth_service", ...).
#include <spdlog/logger.h>

namespace shared_contracts {

// The logger registered under `target`; when the application has not registered one, a
// logger sharing the default logger's sinks and level is created and registered on first
// use. The reference stays valid for the life of the process.
spdlog::logger& target_logger(const char* target);

}  // namespace shared_contracts
