#pragma once
// Log records to the page: every record becomes the event "log://log" with {level, message},
// level 1 (trace) to 5 (error).
#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <memory>
#include <spdlog/details/null_mutex.h>
#include <string>

#include <boost/json.hpp>

namespace app::host {

using PageEmit = std::function<void(std::string event, boost::json::value payload)>;

int page_log_level(spdlog::level::level_enum level);

class PageLogSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit PageLogSink(PageEmit emit) : emit_(std::move(emit)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    PageEmit emit_;
};

}  // namespace app::host
