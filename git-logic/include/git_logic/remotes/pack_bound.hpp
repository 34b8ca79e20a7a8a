#pragma once
// The bound on a pack as it arrives from a server, far above any real repository's (a full clone
// of the Linux kernel is about 11 million objects and 5 GiB): past it the transfer ends with a
// clear error instead of growing until the process is killed. libgit2's indexer writes the pack
// to disk as it arrives, but keeps about 130 bytes per object in memory, so the count of objects
// is what bounds the memory (3 GiB at the bound): a pack that claims more objects is refused as
// soon as its header has arrived, one that sends more bytes once it has. A pack built from a
// repository on this computer is not bounded.
#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>

namespace git_logic::remotes {

struct PackBound {
    std::uint64_t bytes = 32ull << 30;
    std::uint64_t objects = 25'000'000;
};
PackBound pack_bound();
// A change applies to the progress reports after it (tests lower it).
void set_pack_bound(PackBound bound);

// The text of a transfer ended by that bound.
std::string oversized_pack_text(const std::string& host, PackBound bound);

// The check of one arriving pack against the bound, fed every progress report of the transfer.
// Besides the bound, a server that goes on sending once every object its header claims has
// arrived (more than kPastTheEnd bytes: the trailer is 20) is stopped; libgit2 would read on.
class PackBoundCheck {
public:
    static constexpr std::uint64_t kPastTheEnd = 1u << 20;
    // The text when the pack `stats` reports on passes the bound, else nothing.
    std::optional<std::string> refusal(const std::string& host, const git_indexer_progress& stats);

private:
    std::optional<std::uint64_t> complete_at_;  // received bytes when the last claimed object came
};

// The text of a server that sent more than its pack.
std::string past_the_pack_text(const std::string& host);

}  // namespace git_logic::remotes
