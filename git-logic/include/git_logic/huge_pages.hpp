#pragma once
// Transparent huge pages for large, freshly written buffers.
//
// A buffer of many megabytes that is written once costs one page fault per 4 KiB page, and on
// virtual machines each fault is expensive; asked for huge pages it costs one per 2 MiB.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace git_logic {

inline constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

// Asks for huge pages on the whole 2 MiB pages inside [p, p + bytes) (any anonymous memory,
// also a malloc'd buffer not yet written). A refusal only costs the speed-up.
inline void advise_huge_pages(const void* p, std::size_t bytes) {
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t begin = (start + kHugePageBytes - 1) & ~std::uintptr_t(kHugePageBytes - 1);
    const std::uintptr_t end = (start + bytes) & ~std::uintptr_t(kHugePageBytes - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace git_logic
