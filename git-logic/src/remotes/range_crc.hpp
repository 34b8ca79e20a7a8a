#pragma once
// The CRC-32 of a stretch of a file (a pack entry before its pack is linked), read in pieces. A
// long stretch is cut into parts taken by a few threads at once and the parts' CRCs are joined in
// order: one thread reads and sums page-cached bytes at a quarter of what four do.
#include <cstdint>
#include <functional>
#include <vector>

namespace git_logic::remotes {

struct RangeCrc {
    std::uint32_t crc = 0;
    int stopped = 0;          // the progress callback's nonzero answer, which ended the work
    bool unreadable = false;  // a read of the file failed
};

// Bytes [start, end) of `fd`, read on the calling thread into `buffer` (grown to a piece once;
// kept for the next call) and, for a long stretch, by helper threads too. `progress`, when given,
// is told how many bytes of the stretch are done, on the calling thread, after each part of a few
// MiB; a nonzero answer stops the work.
RangeCrc crc_of_range(int fd, std::uint64_t start, std::uint64_t end, std::vector<char>& buffer,
                      const std::function<int(std::uint64_t)>& progress);

}  // namespace git_logic::remotes
