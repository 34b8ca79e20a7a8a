/*
 * Wraps a command body as a dispatcher handler: the call's arguments reach the body through a
 * CallArgs, and reply_of turns its outcome into the success or rejection sent to the responder, at
 * once or when a deferred body answers.
 */
#include "app/commands/command_args.hpp"

#include <fmt/format.h>

#include "git_logic/repository/open_repository.hpp"

namespace app::commands {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string CallArgs::fmt_missing(std::string_view key) const {
    return fmt::format("command {} missing required key {}", command_, key);
}

std::expected<std::string, std::string> CallArgs::take_path(std::string_view key) const {
    auto path = take<std::string>(key);
    if (!path) return path;
    if (const auto refusal = git_logic::repository::local_path_refusal(*path))
        return std::unexpected(invalid_args(key, command_, *refusal));
    return path;
}

host::CommandReply reply_of(CommandOutcome outcome) {
    if (outcome) return host::CommandReply::success(std::move(*outcome));
    return std::visit(
        [](auto& refusal) {
            using R = std::decay_t<decltype(refusal)>;
            // A plain string, such as the text of invalid_args, is rejected as a bare JSON string;
            // a BackendError is rejected in the JSON form that to_json_value gives it.
            if constexpr (std::is_same_v<R, std::string>) {
                return host::CommandReply::rejection(boost::json::string(refusal));
            } else {
                return host::CommandReply::rejection(shared_contracts::to_json_value(refusal));
            }
        },
        outcome.error());
}

host::CommandHandler make_handler(CommandBody body) {
    return [body = std::move(body)](host::CommandCall call) {
        const CallArgs args(call.name, call.args, call.stop);
        call.respond(reply_of(body(args)));
    };
}

host::CommandHandler make_deferred_handler(DeferredBody body) {
    return [body = std::move(body)](host::CommandCall call) {
        const CallArgs args(call.name, call.args, call.stop);
        // args is a local of the handler, so a body that answers after it has returned must own
        // what it still needs; the responder is copied into the answer for the same reason.
        body(args, [respond = call.respond](CommandOutcome outcome) { respond(reply_of(std::move(outcome))); });
    };
}

}  // namespace app::commands
