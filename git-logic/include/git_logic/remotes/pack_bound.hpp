#pragma once
// The bound on a pack as it arrives from a server, far above any real repository's (a full clone
// of the Linux kernel is about 11 million objects and 5 GiB): past it the transfer ends with a
// clear error instead of growing until the process is killed. libgit2's indexer writes the pack
// to disk as it arrives, but keeps about 130 bytes per object in memory (3 GiB at the count's
// bound): a pack that claims more objects is refused as soon as its header has arrived, one that
// sends more bytes once it has, and one whose indexing has taken more memory than the bound (the
// growth of the process's resident set since the pack began; by default half of the memory the
// computer had available then, at most 4 GiB) once it has. A pack built from a repository on this
// computer is not bounded.
#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>

namespace git_logic::remotes {

struct PackBound {
    std::uint64_t bytes = 32ull << 30;
    std::uint64_t objects = 25'000'000;
    std::uint64_t memory = 0;  // 0: by the memory available when the pack begins
};
PackBound pack_bound();
// A change applies to the progress reports after it (tests lower it).
void set_pack_bound(PackBound bound);

// The text of a transfer ended by that bound.
std::string oversized_pack_text(const std::string& host, PackBound bound);

// The text of a transfer ended by the memory bound (`limit` bytes) after `received` of the
// `claimed` objects.
std::string pack_memory_text(const std::string& host, std::uint64_t limit, std::uint64_t received, std::uint64_t claimed);

// The memory bound when none is set: half of MemAvailable (/proc/meminfo), at most 4 GiB (4 GiB
// when it cannot be read).
std::uint64_t default_pack_memory_bound();

// The check of one arriving pack against the bound, fed every progress report of the transfer.
// Besides the bound, a server that goes on sending once every object its header claims has
// arrived (more than kPastTheEnd bytes: the trailer is 20) is stopped; libgit2 would read on.
class PackBoundCheck {
public:
    static constexpr std::uint64_t kPastTheEnd = 1u << 20;
    // The resident set is read (one read of /proc/self/statm) each time this many more objects
    // have arrived.
    static constexpr std::uint64_t kMemorySampleObjects = 1u << 14;
    // The text when the pack `stats` reports on passes the bound, else nothing.
    std::optional<std::string> refusal(const std::string& host, const git_indexer_progress& stats);

private:
    std::optional<std::string> memory_refusal(const std::string& host, const git_indexer_progress& stats);

    std::optional<std::uint64_t> complete_at_;  // received bytes when the last claimed object came
    std::optional<std::uint64_t> resident_at_start_;
    std::uint64_t memory_limit_ = 0;
    std::uint64_t next_sample_ = 0;
};

// The text of a server that sent more than its pack.
std::string past_the_pack_text(const std::string& host);

}  // namespace git_logic::remotes
