/*
 * Shortens overlong log messages before they reach the attached sinks, while messages within the
 * limit pass through untouched. The note on the cut part comes on top of the limit.
 */
#include "shared_contracts/log_line_cut.hpp"

#include <fmt/format.h>

namespace shared_contracts {

std::string cut_log_message(std::string_view message, std::size_t limit) {
    if (message.size() <= limit) return std::string(message);
    // With limit 2, the three bytes of "aé" would be split, so keep drops to 1 and the note counts
    // 2 bytes.
    std::size_t keep = limit;
    // Never in the middle of a UTF-8 sequence: back to the byte that starts one.
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
    return fmt::format("{}... ({} more bytes not logged)", message.substr(0, keep), message.size() - keep);
}

void LineCuttingSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (msg.payload.size() <= limit_) {
        dist_sink::sink_it_(msg);
        return;
    }
    const std::string cut = cut_log_message(std::string_view(msg.payload.data(), msg.payload.size()), limit_);
    // The copy keeps level, time and logger name. Its payload merely points into cut, which must
    // live until the call below returns.
    spdlog::details::log_msg shorter = msg;
    shorter.payload = spdlog::string_view_t(cut.data(), cut.size());
    dist_sink::sink_it_(shorter);
}

}  // namespace shared_contracts
