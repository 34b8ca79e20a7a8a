#include "app/host/ipc_protocol.hpp"

#include <fmt/format.h>

#include "shared_contracts/utf8.hpp"

namespace app::host {
namespace {

// Boost.JSON copies the bytes of strings as they are; a value built from a library message or a
// path may hold bytes that are not UTF-8, which the page would decode each its own way. Outside
// strings JSON text is ASCII, so repairing the whole text only touches string contents.
std::string serialize_utf8(const boost::json::value& value) {
    std::string text = boost::json::serialize(value);
    if (!shared_contracts::is_valid_utf8(text)) text = shared_contracts::utf8_lossy(text);
    return text;
}

// JSON is a JavaScript expression; escape the two line separators and "</" for good measure.
std::string js_literal(const boost::json::value& value) {
    std::string text = serialize_utf8(value);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
            out += "\\u2028";
            i += 2;
        } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += "\\u2029";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::expected<IpcRequest, std::string> parse_ipc_request(std::string_view json_text) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(json_text, ec);
    if (ec) return std::unexpected(fmt::format("invalid IPC message: {}", ec.message()));
    const auto* object = parsed.if_object();
    if (object == nullptr) return std::unexpected(std::string("invalid IPC message: expected an object"));
    const auto* cmd = object->if_contains("cmd");
    if (cmd == nullptr || !cmd->is_string() || cmd->as_string().empty()) {
        return std::unexpected(std::string("invalid IPC message: missing command name"));
    }
    IpcRequest request;
    request.command = std::string(cmd->as_string());
    if (const auto* args = object->if_contains("args"); args != nullptr && !args->is_null()) {
        if (!args->is_object()) return std::unexpected(std::string("invalid IPC message: arguments must be an object"));
        request.args = args->as_object();
    }
    return request;
}

std::string reply_envelope(const CommandReply& reply) {
    boost::json::object envelope;
    envelope["ok"] = reply.ok;
    envelope[reply.ok ? "value" : "error"] = reply.value;
    return serialize_utf8(envelope);
}

std::optional<std::uint64_t> channel_id_of(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (object == nullptr || object->size() != 1) return std::nullopt;
    const auto* id = object->if_contains("__channel__");
    if (id == nullptr) return std::nullopt;
    if (id->is_uint64()) return id->as_uint64();
    if (id->is_int64() && id->as_int64() >= 0) return static_cast<std::uint64_t>(id->as_int64());
    return std::nullopt;
}

std::string event_script(std::string_view event, const boost::json::value& payload) {
    return fmt::format("window.__STRAVEL_IPC__ && window.__STRAVEL_IPC__.emit({}, {});",
                       js_literal(boost::json::string(event)), js_literal(payload));
}

std::string channel_script(std::uint64_t channel_id, std::uint64_t index, const boost::json::value& message) {
    return fmt::format("window.__STRAVEL_IPC__ && window.__STRAVEL_IPC__.channel({}, {}, {});", channel_id, index,
                       js_literal(message));
}

}  // namespace app::host
