/*
 * Hands out one spdlog logger per target name, preferring one already registered. A new one copies
 * the default logger's sinks, level and flush level as they are at that moment, so later changes
 * there do not reach it. The map shares ownership, which keeps returned references valid even if
 * spdlog drops the logger.
 */
#include "shared_contracts/logging.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace shared_contracts {

namespace {

std::shared_ptr<spdlog::logger> registered_or_new(const char* target) {
    if (auto existing = spdlog::get(target)) return existing;
    const auto& sinks = spdlog::default_logger()->sinks();
    auto created = std::make_shared<spdlog::logger>(target, sinks.begin(), sinks.end());
    created->set_level(spdlog::default_logger()->level());
    created->flush_on(spdlog::default_logger()->flush_level());
    try {
        spdlog::register_logger(created);
    } catch (const spdlog::spdlog_ex&) {
        // Registered meanwhile by the application: use that one.
        if (auto existing = spdlog::get(target)) return existing;
    }
    return created;
}

}  // namespace

spdlog::logger& target_logger(const char* target) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    // Held during creation too, so two threads asking for the same new target get the same logger.
    std::lock_guard lock(mutex);
    auto& slot = loggers[target];
    if (!slot) slot = registered_or_new(target);
    return *slot;
}

}  // namespace shared_contracts
