#include "range_crc.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "../objects/file_inflater.hpp"

namespace git_logic::remotes {

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;  // one read
constexpr std::uint64_t kPart = std::uint64_t{8} << 20;  // what one thread takes at a time
constexpr unsigned kMostThreads = 4;

// The CRC of [at, end) read a piece at a time into `buffer`; false where a read fails.
bool crc_in_pieces(int fd, std::uint64_t at, std::uint64_t end, char* buffer, std::uint32_t& crc) {
    while (at < end) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kPiece));
        if (!objects::read_at(fd, buffer, n, at)) return false;
        crc = libdeflate_crc32(crc, buffer, n);
        at += n;
    }
    return true;
}

}  // namespace

RangeCrc crc_of_range(int fd, std::uint64_t start, std::uint64_t end, std::vector<char>& buffer,
                      const std::function<int(std::uint64_t)>& progress) {
    if (buffer.size() < kPiece) buffer.resize(kPiece);
    RangeCrc result;
    const std::uint64_t length = end > start ? end - start : 0;
    const std::size_t parts = static_cast<std::size_t>((length + kPart - 1) / kPart);
    std::vector<std::uint32_t> crcs(parts, 0);
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> unreadable{false};
    const auto take_parts = [&](char* into, bool tells) {
        for (std::size_t part; !stop.load() && (part = next.fetch_add(1)) < parts;) {
            const std::uint64_t from = start + part * kPart;
            const std::uint64_t to = std::min(end, from + kPart);
            if (!crc_in_pieces(fd, from, to, into, crcs[part])) {
                unreadable = true;
                stop = true;
                return;
            }
            done += to - from;
            if (tells && progress) {
                if (const int rc = progress(done.load()); rc != 0) {
                    result.stopped = rc;
                    stop = true;
                    return;
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
    for (unsigned i = 1; i < threads && parts > i; ++i) {
        try {
            helpers.emplace_back([&take_parts] {
                const std::unique_ptr<char[]> own(new char[kPiece]);
                take_parts(own.get(), false);
            });
        } catch (const std::system_error&) {
            break;  // the calling thread takes what is left
        }
    }
    take_parts(buffer.data(), true);
    // On a busy machine the helpers may take every part before this thread takes one: the
    // progress is still told here, so that a stop asked for is seen before the helpers end.
    if (progress && parts > 0 && result.stopped == 0 && !unreadable.load()) {
        if (const int rc = progress(done.load()); rc != 0) {
            result.stopped = rc;
            stop = true;
        }
    }
    for (std::thread& helper : helpers) helper.join();
    result.unreadable = unreadable.load();
    if (result.stopped != 0 || result.unreadable) return result;
    for (std::size_t part = 0; part < parts; ++part) {
        const std::uint64_t from = start + part * kPart;
        const auto size = static_cast<z_off64_t>(std::min(end, from + kPart) - from);
        result.crc = part == 0 ? crcs[0]
                               : static_cast<std::uint32_t>(crc32_combine64(result.crc, crcs[part], size));
    }
    return result;
}

}  // namespace git_logic::remotes
