#pragma once
// The wire format between the page's bridge and the window layer.
//   page -> host: one JSON text {"cmd": name, "args": {...}} per call, answered with an envelope
//                 {"ok": true, "value": ...} or {"ok": false, "error": ...};
//   host -> page: scripts that call the page runtime (events, channel messages).
#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/command_dispatcher.hpp"

namespace app::host {

struct IpcRequest {
    std::string command;
    boost::json::object args;
};

// Reads one call; the error is the plain text the page's call is rejected with.
std::expected<IpcRequest, std::string> parse_ipc_request(std::string_view json_text);
std::string reply_envelope(const CommandReply& reply);

// A channel reference as the page serialises a Channel: {"__channel__": <id>}.
std::optional<std::uint64_t> channel_id_of(const boost::json::value& value);

// Scripts evaluated in the page.
std::string event_script(std::string_view event, const boost::json::value& payload);
std::string channel_script(std::uint64_t channel_id, std::uint64_t index, const boost::json::value& message);

}  // namespace app::host
