#include "app/commands/avatar_command.hpp"

#include "app/commands/command_args.hpp"
#include "app/logging.hpp"
#include "app/persistence/avatar_image.hpp"

namespace app::commands {
namespace sc = shared_contracts;
namespace sm = app::state_management;
namespace {

using Outcome = std::expected<boost::json::value, Refusal>;

spdlog::logger& log() { return target_logger(kRepoReadLogTarget); }

std::optional<std::string> avatar_url_of(const sm::AuthorCache& authors, const std::string& email,
                                         const std::string& name) {
    std::optional<std::string> key = authors.profile_key_for_email(email);
    if (!key) key = authors.profile_key_for_name(name);  // trimmed and lower-cased there
    if (!key) return std::nullopt;
    sm::SharedProfile profile = authors.profile_by_key(*key);
    if (!profile || profile->avatar_url.empty()) return std::nullopt;
    return profile->avatar_url;
}

Outcome avatar_data(const sm::GlobalAppState& state, ReadJobPool& pool, const CallArgs& args) {
    auto email = args.take<std::string>("authorEmail");
    if (!email) return std::unexpected(email.error());
    auto name = args.take<std::string>("authorName");
    if (!name) return std::unexpected(name.error());

    const auto url = avatar_url_of(*state.services->author_cache, *email, *name);
    if (!url) return nullptr;
    const auto persistence = state.services->persistence;

    auto cached = pool.run<std::optional<std::string>>(
        [&]() -> sc::Result<std::optional<std::string>> { return persistence->cached_avatar_path(*url); },
        "Blocking task for cache check failed");
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (*cached) return boost::json::value(boost::json::string(**cached));

    log().info("[Avatar System] Fetching avatar from network");
    auth_logic::CurlHttpClient client(avatar_download_limits());
    auth_logic::HttpRequest request;
    request.url = *url;
    request.headers.push_back({"User-Agent", "Tandrel-App/1.0"});
    auto response = client.send(request, std::stop_token{});
    if (!response) {
        log().warn("[Avatar System] Failed to fetch avatar: {}", response.error().message);
        return nullptr;
    }
    if (response->status < 200 || response->status > 299) {
        log().warn("[Avatar System] Avatar fetch returned status: {}", auth_logic::http_status_text(response->status));
        return nullptr;
    }

    using Processed = std::expected<std::string, std::string>;
    auto processed = pool.run<Processed>(
        [&]() -> sc::Result<Processed> { return app::persistence::process_avatar_image(*url, response->body, *persistence); },
        "Blocking task for avatar processing failed");
    if (!processed) return std::unexpected(std::move(processed.error()));
    if (!*processed) {
        log().warn("[Avatar System] Failed to process avatar image: {}", processed->error());
        return nullptr;
    }
    log().info("[Avatar System] Successfully fetched and cached avatar");
    return boost::json::value(boost::json::string(**processed));
}

}  // namespace

auth_logic::HttpLimits avatar_download_limits() {
    auth_logic::HttpLimits limits;
    limits.connect_timeout = std::chrono::seconds(10);
    limits.stall_timeout = std::chrono::seconds(15);
    limits.total_timeout = std::chrono::seconds(30);
    limits.max_body_bytes = 5u << 20;
    return limits;
}

void install_avatar_command(host::CommandDispatcher& dispatcher, sm::GlobalAppStateHandle state,
                            std::shared_ptr<ReadJobPool> pool) {
    dispatcher.set_handler("get_avatar_data", make_handler([state, pool](const CallArgs& args) -> Outcome {
                               return avatar_data(*state, *pool, args);
                           }));
}

}  // namespace app::commands
