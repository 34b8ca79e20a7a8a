#pragma once
// Huge pages for the scan's large buffers, and faulting them in from several threads.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "git_logic/status/worker_threads.hpp"
#include "git_logic/huge_pages.hpp"

namespace git_logic::status {

using git_logic::advise_huge_pages;
using git_logic::kHugePageBytes;

// Faults in the pages of [p, p + bytes) ahead of a single writer, `thread_count` threads each
// taking whole 2 MiB pieces: on a virtual machine most of the cost of fresh memory is the fault,
// and faults on different pages proceed side by side. Only worth it for many megabytes.
inline void populate_in_parallel(void* p, std::size_t bytes, unsigned thread_count) {
    const auto start = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t(4095);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + bytes;
    const std::uintptr_t first = start & ~std::uintptr_t(kHugePageBytes - 1);  // pieces are whole huge pages
    const std::size_t pieces = (end - first + kHugePageBytes - 1) / kHugePageBytes;
    if (thread_count <= 1 || pieces <= 1) return;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
            const std::uintptr_t lo = std::max(start, first + k * kHugePageBytes);
            const std::uintptr_t hi = std::min(end, first + (k + 1) * kHugePageBytes);
            ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
        }
    };
    run_on_worker_threads(static_cast<unsigned>(std::min<std::size_t>(thread_count, pieces)), work);
}

}  // namespace git_logic::status
