/*
 * Collects a filter's output, whose size is not known ahead. Bytes gather in a string and, when a
 * folder is given, move to an unnamed temporary file once they would pass kMemoryBound. Bytes come
 * in through append; its first refusal is final and stays in refusal_, from which refusal_text
 * words the message. read_at, each_piece and whole give the bytes back from whichever store holds
 * them and change nothing.
 */
#include "git_logic/filters/filter_output.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <fmt/format.h>

namespace git_logic::filters {
namespace {

using shared_contracts::UniqueFd;

constexpr std::size_t kPiece = std::size_t{1} << 20;

// 0 means no override, so free_room asks the file system; another value is returned as it stands.
std::atomic<std::uint64_t> room_for_tests{0};

// A temporary file of `folder` that no name reaches: made without one where the file system
// can, else made under a fresh name that is unlinked at once.
UniqueFd unnamed_temporary(const std::string& folder) {
    // Opened for reading and writing, as append writes through the same descriptor that read_at
    // reads. The errors tested below can mean that O_TMPFILE is not supported here; others, such
    // as EACCES, go back to the caller at once.
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)) return fd;
    std::string name = folder + "/stravel-filter-output-XXXXXX";
    // mkostemp replaces the six X in place, so unlink gets the name really made. The file then
    // lives only as long as its descriptor, and its space comes back even if the process dies.
    UniqueFd named(::mkostemp(name.data(), O_CLOEXEC));
    if (named) ::unlink(name.c_str());
    return named;
}

}  // namespace

std::uint64_t free_room(const std::string& folder) {
    if (const std::uint64_t set = room_for_tests.load(); set != 0) return set;
    struct statvfs fs {};
    // Where the room cannot be told, a write that finds none says so (ENOSPC).
    if (::statvfs(folder.c_str(), &fs) != 0) return UINT64_MAX;
    // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize: 1000
    // blocks of 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

void set_free_room_for_tests(std::optional<std::uint64_t> room) { room_for_tests = room.value_or(0); }

FilterOutput FilterOutput::of(std::string bytes) {
    FilterOutput out;
    out.memory_ = std::move(bytes);
    return out;
}

// Moves the gathered bytes to the file and fixes room_, the total size the file may reach. With a
// limit of 100 MB and 30 MB free, room_ is 30 MB, and append compares against that without
// measuring again.
bool FilterOutput::spill() {
    room_ = std::min(place_.limit, free_room(place_.folder));
    if (memory_.size() > room_) {
        refusal_ = Refusal::NoRoom;
        return false;
    }
    file_ = unnamed_temporary(place_.folder);
    if (!file_) error_ = errno;
    else error_ = shared_contracts::write_all(file_.get(), memory_);
    if (error_ != 0) {
        file_ = UniqueFd();
        refusal_ = Refusal::Failed;
        return false;
    }
    file_size_ = memory_.size();
    // Swapping with an empty string releases the buffer, where clear() would keep its capacity.
    std::string().swap(memory_);
    return true;
}

bool FilterOutput::append(std::string_view bytes) {
    // Later bytes are turned away too, so no gap can form in the output and the first reason is
    // kept.
    if (refusal_ != Refusal::None) return false;
    if (!spilled()) {
        if (memory_.size() + bytes.size() > place_.limit) {
            refusal_ = Refusal::Limit;
            return false;
        }
        // Without a folder there is nowhere to spill, and memory takes everything up to the limit.
        // Otherwise the append that would pass kMemoryBound spills what is held, then writes its
        // own bytes to the file below.
        if (place_.folder.empty() || memory_.size() + bytes.size() <= kMemoryBound) {
            try {
                memory_.append(bytes);
            } catch (const std::bad_alloc&) {
                // No memory for more: the file's failure, never the process's.
                std::string().swap(memory_);
                refusal_ = Refusal::NoMemory;
                return false;
            }
            return true;
        }
        if (!spill()) return false;
    }
    if (file_size_ + bytes.size() > room_) {
        // room_ equals the limit when the disk had at least that much free, so the limit stopped
        // the output; a smaller room_ means the disk did.
        refusal_ = room_ == place_.limit ? Refusal::Limit : Refusal::NoRoom;
        return false;
    }
    if (const int err = shared_contracts::write_all(file_.get(), bytes); err != 0) {
        // The disk or a quota can fill after room_ was measured, so these errors can come even
        // within it.
        refusal_ = err == ENOSPC || err == EDQUOT ? Refusal::NoRoom : Refusal::Failed;
        error_ = err;
        return false;
    }
    file_size_ += bytes.size();
    return true;
}

std::string FilterOutput::refusal_text(std::string_view what, std::string_view path) const {
    switch (refusal_) {
        case Refusal::Limit:
            return fmt::format("{} gave more output for '{}' than the file can hold", what, path);
        case Refusal::NoRoom:
            return fmt::format("{} gave more output for '{}' than the disk holding the repository has room for "
                               "({} bytes free)",
                               what, path, room_);
        case Refusal::NoMemory:
            return fmt::format("not enough memory to hold the output of {} for '{}'", what, path);
        case Refusal::Failed:
            return fmt::format("the output of {} for '{}' could not be kept in the repository's folder: {}", what, path,
                               std::strerror(error_));
        case Refusal::None: break;
    }
    return {};
}

// May return fewer bytes than asked, so a caller advances by the result, as each_piece does; 0
// means the end or an empty buffer. pread takes its own offset and leaves the position where
// append writes untouched.
std::expected<std::size_t, std::string> FilterOutput::read_at(std::uint64_t offset, std::span<char> into) const {
    if (offset >= size() || into.empty()) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size() - offset));
    if (!spilled()) {
        std::memcpy(into.data(), memory_.data() + offset, n);
        return n;
    }
    while (true) {
        const ssize_t got = ::pread(file_.get(), into.data(), n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // The offset is below size() and n is above 0 here, so reading 0 bytes is a failure and
        // not a normal end.
        if (got <= 0) return std::unexpected(fmt::format("the filter's output could not be read back: {}",
                                                          got == 0 ? "it ended early" : std::strerror(errno)));
        return static_cast<std::size_t>(got);
    }
}

// False means that the sink stopped or that a read failed. Output in memory arrives as one piece
// of whatever size, spilled output in pieces of at most kPiece, and empty output succeeds without
// calling the sink.
bool FilterOutput::each_piece(const std::function<bool(std::string_view)>& sink) const {
    if (!spilled()) return memory_.empty() || sink(memory_);
    std::vector<char> piece(kPiece);
    for (std::uint64_t offset = 0; offset < file_size_;) {
        auto got = read_at(offset, piece);
        if (!got) return false;
        if (!sink(std::string_view(piece.data(), *got))) return false;
        offset += *got;
    }
    return true;
}

std::optional<std::string> FilterOutput::whole() const {
    if (!spilled()) return memory_;
    std::string out;
    try {
        // Taking the full size at once shows a lack of memory before anything is read, and the
        // appends below then need no new allocation.
        out.reserve(static_cast<std::size_t>(file_size_));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (!each_piece([&](std::string_view piece) {
            out.append(piece);
            return true;
        }))
        return std::nullopt;
    return out;
}

}  // namespace git_logic::filters
