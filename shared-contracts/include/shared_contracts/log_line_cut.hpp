#pragma once
// Log lines of a bounded length. A value as long as the caller sent it (a 10 MB path given to
// open_repository, a page's argument) would otherwise be written whole, and one such line
// rotates every earlier line out of the log file. The cut is made where every logger writes,
// on the messages that reach the sinks, so no caller has to remember it.
#include <spdlog/sinks/dist_sink.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shared_contracts {

// Longer than any real path (PATH_MAX) or message; what goes beyond is not logged.
inline constexpr std::size_t kLogMessageLimit = 4096;

// `message` when it fits in `limit` bytes; otherwise its beginning, cut at a character
// boundary, and how many bytes were left out.
std::string cut_log_message(std::string_view message, std::size_t limit = kLogMessageLimit);

// Hands every message, cut to `limit`, to the sinks it holds.
class LineCuttingSink final : public spdlog::sinks::dist_sink<std::mutex> {
public:
    explicit LineCuttingSink(std::vector<spdlog::sink_ptr> sinks, std::size_t limit = kLogMessageLimit)
        : dist_sink(std::move(sinks)), limit_(limit) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;

private:
    std::size_t limit_;
};

// The sinks as one that cuts long messages; what a default logger should be made of.
inline spdlog::sink_ptr cutting_long_lines(std::vector<spdlog::sink_ptr> sinks, std::size_t limit = kLogMessageLimit) {
    return std::make_shared<LineCuttingSink>(std::move(sinks), limit);
}

}  // namespace shared_contracts
