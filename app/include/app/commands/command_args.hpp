#pragma once
// Taking a command's arguments out of the page's call, with the rejection texts the page sees
// when an argument cannot be taken (nothing of the command runs then):
//
//   invalid args `opKey` for command `cancel_operation`: command cancel_operation missing required key opKey
//   invalid args `opKey` for command `cancel_operation`: invalid type: integer `5`, expected a string
//   invalid args `path` for command `open_repository`: the path contains a NUL byte, which no file name on Linux can hold
//
// and the glue that turns a command body into the reply of the call.
#include <boost/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "app/host/command_dispatcher.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/json_reader.hpp"
#include "shared_contracts/json_writer.hpp"

namespace app::commands {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// Why a call failed: a plain text of the framework (argument rejections) or the command's error.
using Refusal = std::variant<std::string, shared_contracts::BackendError>;

class CallArgs {
public:
    CallArgs(std::string_view command, const boost::json::object& args, std::stop_token stop = {})
        : command_(command), args_(args), stop_(std::move(stop)) {}

    std::string_view command() const { return command_; }
    // Asked to stop when the application exits.
    const std::stop_token& stop() const { return stop_; }

    // A required argument, read with the shared record reader.
    template <class T>
    std::expected<T, std::string> take(std::string_view key) const {
        const auto* value = args_.if_contains(key);
        if (value == nullptr)
            return std::unexpected(invalid_args(key, command_, fmt_missing(key)));
        auto read = shared_contracts::read_json<T>(*value);
        if (!read) return std::unexpected(invalid_args(key, command_, read.error()));
        return std::move(*read);
    }

    // A folder path of this machine: a text argument that names a path the system can take
    // (no NUL byte, which would cut it short), refused with the reason otherwise.
    std::expected<std::string, std::string> take_path(std::string_view key) const;

    // An optional argument: none when the key is missing or holds null.
    template <class T>
    std::expected<std::optional<T>, std::string> take_optional(std::string_view key) const {
        const auto* value = args_.if_contains(key);
        if (value == nullptr || value->is_null()) return std::optional<T>{};
        auto read = shared_contracts::read_json<T>(*value);
        if (!read) return std::unexpected(invalid_args(key, command_, read.error()));
        return std::optional<T>(std::move(*read));
    }

private:
    std::string fmt_missing(std::string_view key) const;

    std::string command_;
    const boost::json::object& args_;
    std::stop_token stop_;
};

// The JSON value of a record, in its declared key order.
template <class T>
boost::json::value json_value_of(const T& value) {
    return boost::json::parse(shared_contracts::to_json(value));
}

// A command body: the reply value on success, or the refusal.
using CommandOutcome = std::expected<boost::json::value, Refusal>;
using CommandBody = std::function<CommandOutcome(const CallArgs&)>;

// The reply the page gets for an outcome.
host::CommandReply reply_of(CommandOutcome outcome);

// The dispatcher handler that runs `body` and answers the call once.
host::CommandHandler make_handler(CommandBody body);

// A command body that answers later, from any thread, through `answer` (once): a command whose
// work is queued elsewhere (a state file's edits) frees its lane at once.
using Answer = std::function<void(CommandOutcome)>;
using DeferredBody = std::function<void(const CallArgs&, Answer)>;
host::CommandHandler make_deferred_handler(DeferredBody body);

}  // namespace app::commands
