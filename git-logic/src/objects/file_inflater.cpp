/*
 * Inflates the zlib stream between two offsets of a file, on demand, into the caller's buffer.
 * read() refills input_ through read_at() whenever zlib has used it up, keeps a running Adler-32
 * of the output, and at the end of the stream has check_trailer() compare it with the recorded
 * one. A wrong checksum shows only on the call that reaches that end, so a caller has to read on
 * until it gets 0 or an error.
 */
#include "file_inflater.hpp"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace git_logic::objects {

namespace {

constexpr std::size_t kFirstPiece = 32;          // as git reads a loose header
constexpr std::size_t kSecondPiece = 4 << 10;    // a small object, or a header that needs more
constexpr std::size_t kPiece = std::size_t{128} << 10;

}  // namespace

// pread leaves the descriptor's own position alone, so reads at different offsets do not disturb
// each other. An interrupted read is retried, and a result of 0, the end of the file, counts as
// failure.
bool read_at(int fd, void* into, std::size_t length, std::uint64_t offset) {
    auto* out = static_cast<char*>(into);
    while (length > 0) {
        const ssize_t got = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        length -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::uint64_t regular_file_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

FileInflater::FileInflater(shared_contracts::UniqueFd file, std::uint64_t start, std::uint64_t end)
    : file_(std::move(file)), next_(start), end_(end), piece_(kFirstPiece) {}

FileInflater::~FileInflater() {
    if (started_) ::inflateEnd(&zlib_);
}

std::expected<std::size_t, FileInflater::Error> FileInflater::read(std::span<char> out) {
    if (ended_ || out.empty()) return 0;
    if (!started_) {
        if (::inflateInit(&zlib_) != Z_OK) return std::unexpected(Error{Failure::Damaged, "zlib could not start"});
        // Set before the next call, so the destructor frees zlib's state even if that call fails.
        started_ = true;
        // zlib still reads the header and the trailer; the Adler-32 of what comes out is taken
        // here instead, several times faster, and held against the trailer at the end.
        if (::inflateValidate(&zlib_, 0) != Z_OK) return std::unexpected(Error{Failure::Damaged, "zlib could not start"});
    }
    std::size_t given = 0;
    while (given < out.size() && !ended_) {
        if (zlib_.avail_in == 0) {
            if (next_ >= end_) return std::unexpected(Error{Failure::CutShort, {}});
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece_, end_ - next_));
            if (input_.size() < length) input_.resize(length);
            if (!read_at(file_.get(), input_.data(), length, next_)) return std::unexpected(Error{Failure::Unreadable, {}});
            next_ += length;
            // The reads take 32 bytes, then 4096, then 128 KiB each time, cut to what is left
            // before end_.
            piece_ = piece_ == kFirstPiece ? kSecondPiece : kPiece;
            zlib_.next_in = reinterpret_cast<Bytef*>(input_.data());
            zlib_.avail_in = static_cast<uInt>(length);
        }
        // avail_out is a uInt, narrower than size_t on 64-bit systems, so a larger buffer is
        // filled over several rounds.
        const std::size_t room = std::min<std::size_t>(out.size() - given, std::size_t{1} << 30);
        zlib_.next_out = reinterpret_cast<Bytef*>(out.data() + given);
        zlib_.avail_out = static_cast<uInt>(room);
        const int rc = ::inflate(&zlib_, Z_NO_FLUSH);
        const std::size_t produced = room - zlib_.avail_out;
        adler_ = libdeflate_adler32(adler_, out.data() + given, produced);
        given += produced;
        if (rc == Z_STREAM_END) {
            ended_ = true;
            if (auto failure = check_trailer()) return std::unexpected(std::move(*failure));
        } else if (rc == Z_BUF_ERROR && zlib_.avail_in == 0) {
            // Running out of input is no damage: the top of the loop fetches the next piece or
            // reports CutShort.
            continue;  // wants more input
        } else if (rc != Z_OK) {
            return std::unexpected(Error{Failure::Damaged, zlib_.msg != nullptr ? zlib_.msg : "zlib error"});
        }
    }
    return given;
}

// The stream's last four bytes (just before where zlib stopped reading) are the big-endian
// Adler-32 of everything it holds: nothing when they are, else what zlib itself would say.
std::optional<FileInflater::Error> FileInflater::check_trailer() {
    const auto used = static_cast<std::size_t>(reinterpret_cast<const char*>(zlib_.next_in) - input_.data());
    unsigned char trailer[4];
    // The trailer can straddle two pieces, and input_ holds only the latest. After pieces of 32
    // and 4096 bytes from offset 0, a stream ending one byte into the second has next_ at 4128 and
    // avail_in at 4095, so the four bytes are read again from offset 29.
    if (used >= sizeof trailer) {
        std::memcpy(trailer, input_.data() + used - sizeof trailer, sizeof trailer);
    } else if (!read_at(file_.get(), trailer, sizeof trailer, next_ - zlib_.avail_in - sizeof trailer)) {
        return Error{Failure::Unreadable, {}};
    }
    const std::uint32_t recorded = std::uint32_t{trailer[0]} << 24 | std::uint32_t{trailer[1]} << 16 |
                                   std::uint32_t{trailer[2]} << 8 | std::uint32_t{trailer[3]};
    if (recorded == adler_) return std::nullopt;
    return Error{Failure::Damaged, "incorrect data check"};
}

}  // namespace git_logic::objects
