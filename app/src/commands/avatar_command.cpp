#include "app/commands/avatar_command.hpp"

#include "app/commands/command_args.hpp"
#include "app/logging.hpp"
#include "app/persistence/avatar_image.hpp"

#include <map>
#include <mutex>
#include <stop_token>
#include <vector>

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

// The calls waiting for the picture of one URL: the first call fetches it and answers them all,
// so a URL is downloaded once at a time however many rows ask for it, and a waiting call holds no
// thread of the lane.
class DownloadsInFlight {
public:
    // True when the caller is the first for `url` and must fetch it (and then call finish).
    bool join(const std::string& url, host::Responder respond) {
        std::lock_guard lock(mutex_);
        auto [slot, first] = waiting_.try_emplace(url);
        slot->second.push_back(std::move(respond));
        return first;
    }
    void finish(const std::string& url, const host::CommandReply& reply) {
        std::vector<host::Responder> waiting;
        {
            std::lock_guard lock(mutex_);
            auto found = waiting_.find(url);
            if (found == waiting_.end()) return;
            waiting = std::move(found->second);
            waiting_.erase(found);
        }
        for (auto& respond : waiting) respond(reply);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<host::Responder>> waiting_;
};

// The picture of `url`, downloaded (stopped by `stop`) and stored.
Outcome download_avatar(const std::string& url, const app::persistence::PersistenceService& persistence,
                        ReadJobPool& pool, std::stop_token stop) {
    log().info("[Avatar System] Fetching avatar from network");
    auth_logic::CurlHttpClient client(avatar_download_limits());
    auth_logic::HttpRequest request;
    request.url = url;
    request.headers.push_back({"User-Agent", "Tandrel-App/1.0"});
    auto response = client.send(request, std::move(stop));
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
        [&]() -> sc::Result<Processed> { return app::persistence::process_avatar_image(url, response->body, persistence); },
        "Blocking task for avatar processing failed");
    if (!processed) return std::unexpected(std::move(processed.error()));
    if (!*processed) {
        log().warn("[Avatar System] Failed to process avatar image: {}", processed->error());
        return nullptr;
    }
    log().info("[Avatar System] Successfully fetched and cached avatar");
    return boost::json::value(boost::json::string(**processed));
}

// In the avatar lane: what needs no download (no profile, no URL, a cached picture) is answered
// here at once; a download goes on in the download lane, so that no answer of this lane ever
// waits behind one.
void answer_avatar(host::CommandDispatcher& dispatcher, const sm::GlobalAppStateHandle& state,
                   const std::shared_ptr<ReadJobPool>& pool, const std::shared_ptr<DownloadsInFlight>& downloads,
                   host::CommandCall call) {
    const CallArgs args(call.name, call.args);
    auto email = args.take<std::string>("authorEmail");
    if (!email) return call.respond(reply_of(std::unexpected(email.error())));
    auto name = args.take<std::string>("authorName");
    if (!name) return call.respond(reply_of(std::unexpected(name.error())));

    const auto url = avatar_url_of(*state->services->author_cache, *email, *name);
    if (!url) return call.respond(host::CommandReply::success(nullptr));
    auto cached = pool->run<std::optional<std::string>>(
        [services = state->services, url = *url]() -> sc::Result<std::optional<std::string>> {
            return services->persistence->cached_avatar_path(url);
        },
        "Blocking task for cache check failed", call.stop);
    if (!cached) return call.respond(reply_of(std::unexpected(std::move(cached.error()))));
    if (*cached) return call.respond(host::CommandReply::success(boost::json::string(**cached)));

    if (!downloads->join(*url, call.respond)) {
        log().debug("[Avatar System] Waiting for the download of the same picture already under way");
        return;
    }
    // Every call waiting for this URL gets the answer: also when the download fails unexpectedly,
    // or never runs because the application exits first.
    struct AnswerAll {
        std::shared_ptr<DownloadsInFlight> downloads;
        std::string url;
        host::CommandReply reply = host::CommandReply::rejection(host::panic_error("The avatar download ended unexpectedly"));
        ~AnswerAll() { downloads->finish(url, reply); }
    };
    std::shared_ptr<AnswerAll> answer(new AnswerAll{downloads, *url});  // never copied: one answer
    log().debug("[Avatar System] Not cached; the download waits for a download thread");
    call.respond = [answer](host::CommandReply reply) { answer->reply = std::move(reply); };
    dispatcher.continue_in(host::CommandLane::Download, std::move(call), [state, pool, answer](host::CommandCall c) {
        answer->reply = reply_of(download_avatar(answer->url, *state->services->persistence, *pool, c.stop));
    });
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
    auto downloads = std::make_shared<DownloadsInFlight>();
    // The dispatcher owns this handler, so it outlives every call of it.
    dispatcher.set_handler("get_avatar_data", [&dispatcher, state, pool, downloads](host::CommandCall call) {
        answer_avatar(dispatcher, state, pool, downloads, std::move(call));
    });
}

}  // namespace app::commands
