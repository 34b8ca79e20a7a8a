#include "app/host/page_log_sink.hpp"

#include "app/host/app_config.hpp"

namespace app::host {

int page_log_level(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return 1;
        case spdlog::level::debug: return 2;
        case spdlog::level::info: return 3;
        case spdlog::level::warn: return 4;
        default: return 5;  // error and critical
    }
}

void PageLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (msg.level == spdlog::level::off) return;
    // No lock here (emit is thread-safe); a failure to deliver may itself be logged, so never
    // re-enter from the same thread.
    thread_local bool inside = false;
    if (inside || !emit_) return;
    inside = true;
    std::string text(msg.payload.data(), msg.payload.size());
    if (msg.logger_name.size() > 0) text = std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " + text;
    try {
        emit_(std::string(kLogEvent), boost::json::object{{"level", page_log_level(msg.level)}, {"message", text}});
    } catch (...) {
    }
    inside = false;
}

}  // namespace app::host
