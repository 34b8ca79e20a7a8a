/*
 * Watches a pack arriving from a server and says when to stop it: too many objects, too many
 * bytes, too much memory, or data going on after the last object. The limits are process-wide
 * atomics, while a PackBoundCheck remembers one transfer's marks between calls, so each transfer
 * needs its own. It is fed libgit2's progress again and again; a text means stop, and nothing
 * means go on.
 */
#include "git_logic/remotes/pack_bound.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

namespace git_logic::remotes {

namespace {

std::atomic<std::uint64_t> bound_bytes{PackBound{}.bytes};
std::atomic<std::uint64_t> bound_objects{PackBound{}.objects};
std::atomic<std::uint64_t> bound_memory{PackBound{}.memory};

// 4 GiB: the ceiling for the default, and the answer when the available memory cannot be read.
constexpr std::uint64_t kMaxDefaultMemory = 4ull << 30;

// The process's resident set in bytes, or nothing.
std::optional<std::uint64_t> resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    // The first two fields are the total and the resident size, both in pages; the first is read
    // only to get past it.
    if (!(in >> size >> resident)) return std::nullopt;
    // 25600 pages of 4096 bytes make 104857600 bytes, or 100 MiB.
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

PackBound pack_bound() { return PackBound{bound_bytes.load(), bound_objects.load(), bound_memory.load()}; }

void set_pack_bound(PackBound bound) {
    bound_bytes.store(bound.bytes);
    bound_objects.store(bound.objects);
    bound_memory.store(bound.memory);
}

// Half of the memory now available, up to the ceiling: 6 GiB available gives 3 GiB, 16 GiB gives 4
// GiB.
std::uint64_t default_pack_memory_bound() {
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("MemAvailable:")) continue;
        // 13 is the length of "MemAvailable:"; the extraction skips the blanks and stops before
        // the unit.
        std::istringstream fields(line.substr(13));
        std::uint64_t kib = 0;
        if (fields >> kib) return std::min(kMaxDefaultMemory, kib * 1024 / 2);
    }
    return kMaxDefaultMemory;
}

std::string pack_memory_text(const std::string& host, std::uint64_t limit, std::uint64_t received, std::uint64_t claimed) {
    return fmt::format("The server {} sent a pack whose indexing took more than {} MiB of memory ({} of the {} objects it "
                       "claims had arrived), so the transfer was stopped and nothing was updated; check the remote's URL",
                       host, limit >> 20, received, claimed);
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
    // The total is the count the pack claims, so an absurd claim is refused before that many
    // objects have arrived.
    if (stats.total_objects > bound.objects || stats.received_bytes > bound.bytes)
        return oversized_pack_text(host, bound);
    if (auto memory = memory_refusal(host, stats)) return memory;
    if (stats.total_objects == 0 || stats.received_objects < stats.total_objects) return std::nullopt;
    // The first call that sees the last object fixes the mark, and later calls measure from it.
    // The allowance leaves room for bytes that rightly follow, such as the pack's trailer.
    if (!complete_at_) complete_at_ = stats.received_bytes;
    if (stats.received_bytes > *complete_at_ + kPastTheEnd) return past_the_pack_text(host);
    return std::nullopt;
}

std::optional<std::string> PackBoundCheck::memory_refusal(const std::string& host, const git_indexer_progress& stats) {
    // Samples once per kMemorySampleObjects objects, as progress calls come far too often to read
    // /proc each time.
    if (stats.received_objects < next_sample_) return std::nullopt;
    next_sample_ = stats.received_objects + kMemorySampleObjects;
    const auto resident = resident_bytes();
    if (!resident) return std::nullopt;
    // The first sample is only the baseline, so what the process held before does not count
    // against the server. A bound of 0 picks the default at this moment, and the limit then stays
    // fixed for the transfer.
    if (!resident_at_start_) {
        resident_at_start_ = *resident;
        const std::uint64_t set = bound_memory.load();
        memory_limit_ = set ? set : default_pack_memory_bound();
        return std::nullopt;
    }
    // Growth is measured, not the total: from 300 MiB at the start with a limit of 4096 MiB, the
    // stop comes above 4396 MiB.
    if (*resident <= *resident_at_start_ + memory_limit_) return std::nullopt;
    return pack_memory_text(host, memory_limit_, stats.received_objects, stats.total_objects);
}

}  // namespace git_logic::remotes
