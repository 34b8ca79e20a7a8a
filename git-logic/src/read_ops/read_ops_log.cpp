#include "git_logic/read_ops/read_ops_log.hpp"

#include <spdlog/spdlog.h>

#include <memory>

namespace git_logic::read_ops {

spdlog::logger& read_ops_logger() {
    // Function-local static: initialised once, thread-safe.
    static const std::shared_ptr<spdlog::logger> logger = []() -> std::shared_ptr<spdlog::logger> {
        if (auto existing = spdlog::get(kReadOpsLogTarget)) return existing;
        const auto& sinks = spdlog::default_logger()->sinks();
        auto created = std::make_shared<spdlog::logger>(kReadOpsLogTarget, sinks.begin(), sinks.end());
        created->set_level(spdlog::default_logger()->level());
        try {
            spdlog::register_logger(created);
        } catch (const spdlog::spdlog_ex&) {
            // Registered meanwhile by the application: use that one.
            if (auto existing = spdlog::get(kReadOpsLogTarget)) return existing;
        }
        return created;
    }();
    return *logger;
}

}  // namespace git_logic::read_ops
