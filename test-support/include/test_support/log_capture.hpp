/*
 * Puts one shared in-memory sink into the given loggers and lets a test read what it stored. A
 * logged message reaches `sink_it_` under the base sink's own mutex, is stored under a second one,
 * and then goes to the hook; the reading methods take only the second. The old sinks and levels go
 * back on destruction, so the loggers must outlive the capture.
 */
#pragma once
// Captures what a set of loggers write, as "<level> <message>" lines ("info ...", "warn ...").
// For the life of the object the loggers write only to the capture, at the most detailed level.
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

class LogLines : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(lines_mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(lines_mutex_);
        lines_.clear();
    }
    // Sees every line on the logging thread, before the logging code goes on.
    void set_hook(std::function<void(const std::string&)> hook) {
        std::lock_guard lock(lines_mutex_);
        hook_ = std::move(hook);
    }
    // Lines that contain `needle`.
    std::size_t count(std::string_view needle) {
        std::lock_guard lock(lines_mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
            return l.find(needle) != std::string::npos;
        }));
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        std::string line =
            std::string(level.data(), level.size()) + " " + std::string(msg.payload.data(), msg.payload.size());
        // Copied under the lock but called after it is released, so a hook may call `lines()` or
        // `clear()` without deadlocking. It must not log to a captured logger: the base sink's
        // mutex is still held here.
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(lines_mutex_);
            lines_.push_back(line);
            hook = hook_;
        }
        if (hook) hook(line);
    }
    void flush_() override {}

private:
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    std::function<void(const std::string&)> hook_;
};

class ScopedLogCapture {
public:
    explicit ScopedLogCapture(std::vector<spdlog::logger*> loggers)
        : sink_(std::make_shared<LogLines>()), loggers_(std::move(loggers)) {
        // `saved_` pairs with `loggers_` by index, so each logger may be listed only once; a
        // second entry would save the capture sink as the original. spdlog does not guard
        // `sinks()`, so no other thread may log through these loggers during the swap.
        for (auto* l : loggers_) {
            saved_.push_back({l->sinks(), l->level()});
            l->sinks().clear();
            l->sinks().push_back(sink_);
            l->set_level(spdlog::level::trace);
        }
    }
    ~ScopedLogCapture() {
        for (std::size_t i = 0; i < loggers_.size(); ++i) {
            loggers_[i]->sinks() = saved_[i].first;
            loggers_[i]->set_level(saved_[i].second);
        }
    }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    LogLines& sink() { return *sink_; }
    std::vector<std::string> lines() { return sink_->lines(); }
    std::size_t count(std::string_view needle) { return sink_->count(needle); }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<LogLines> sink_;
    std::vector<spdlog::logger*> loggers_;
    std::vector<std::pair<std::vector<spdlog::sink_ptr>, spdlog::level::level_enum>> saved_;
};

}  // namespace test_support
