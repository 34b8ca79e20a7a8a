#include "git_logic/remotes/pack_bound.hpp"

#include <fmt/format.h>

#include <atomic>

namespace git_logic::remotes {

namespace {

std::atomic<std::uint64_t> bound_bytes{PackBound{}.bytes};
std::atomic<std::uint64_t> bound_objects{PackBound{}.objects};

}  // namespace

PackBound pack_bound() { return PackBound{bound_bytes.load(), bound_objects.load()}; }

void set_pack_bound(PackBound bound) {
    bound_bytes.store(bound.bytes);
    bound_objects.store(bound.objects);
}

std::string oversized_pack_text(const std::string& host, PackBound bound) {
    return fmt::format("The server {} sent a pack larger than any real repository's (more than {} objects or {} MiB), "
                       "so the transfer was stopped and nothing was updated; check the remote's URL",
                       host, bound.objects, bound.bytes >> 20);
}

std::string past_the_pack_text(const std::string& host) {
    return fmt::format("The server {} went on sending after the last object of its pack, so the transfer was stopped "
                       "and nothing was updated",
                       host);
}

std::optional<std::string> PackBoundCheck::refusal(const std::string& host, const git_indexer_progress& stats) {
    const PackBound bound = pack_bound();
    if (stats.total_objects > bound.objects || stats.received_bytes > bound.bytes)
        return oversized_pack_text(host, bound);
    if (stats.total_objects == 0 || stats.received_objects < stats.total_objects) return std::nullopt;
    if (!complete_at_) complete_at_ = stats.received_bytes;
    if (stats.received_bytes > *complete_at_ + kPastTheEnd) return past_the_pack_text(host);
    return std::nullopt;
}

}  // namespace git_logic::remotes
