/*
 * Supplies the logger of the write operations: the one registered under kWriteOpsLogTarget if it
 * exists, otherwise a new one that writes to the default logger's sinks.
 */
#include "git_logic/write_ops/write_ops_log.hpp"

#include <spdlog/spdlog.h>

#include <memory>

namespace git_logic::write_ops {

spdlog::logger& write_ops_logger() {
    // Function-local static: initialised once, thread-safe.
    static const std::shared_ptr<spdlog::logger> logger = []() -> std::shared_ptr<spdlog::logger> {
        if (auto existing = spdlog::get(kWriteOpsLogTarget)) return existing;
        // Sinks and level are taken once, at the first call; changing the default logger's own
        // level afterwards does not alter this logger.
        const auto& sinks = spdlog::default_logger()->sinks();
        auto created = std::make_shared<spdlog::logger>(kWriteOpsLogTarget, sinks.begin(), sinks.end());
        created->set_level(spdlog::default_logger()->level());
        try {
            spdlog::register_logger(created);
        } catch (const spdlog::spdlog_ex&) {
            // Registered meanwhile by the application: use that one.
            if (auto existing = spdlog::get(kWriteOpsLogTarget)) return existing;
        }
        return created;
    }();
    return *logger;
}

}  // namespace git_logic::write_ops
