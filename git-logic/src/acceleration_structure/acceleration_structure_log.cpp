#include "git_logic/acceleration_structure/acceleration_structure_log.hpp"

#include <spdlog/spdlog.h>

#include <memory>

namespace git_logic::acceleration_structure {

spdlog::logger& acceleration_logger() {
    static const std::shared_ptr<spdlog::logger> logger = []() -> std::shared_ptr<spdlog::logger> {
        if (auto existing = spdlog::get(kAccelerationLogTarget)) return existing;
        const auto& sinks = spdlog::default_logger()->sinks();
        auto created = std::make_shared<spdlog::logger>(kAccelerationLogTarget, sinks.begin(), sinks.end());
        created->set_level(spdlog::default_logger()->level());
        try {
            spdlog::register_logger(created);
        } catch (const spdlog::spdlog_ex&) {
            if (auto existing = spdlog::get(kAccelerationLogTarget)) return existing;
        }
        return created;
    }();
    return *logger;
}

}  // namespace git_logic::acceleration_structure
