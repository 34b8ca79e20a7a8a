/*
 * Puts a pack and its index into a repository's pack folder, either by hard-linking a pack that is
 * already open or by writing one entry after another. For the second way the order is begin, then
 * entry followed by append for each object, then finish. Every append feeds the running SHA-1, the
 * offset and the open entry's CRC before the bytes reach a buffer, so finish can make the index
 * without reading the pack back. Files carry temporary names until they are complete, and a
 * nonzero progress answer is handed back to the caller unchanged.
 */
#include "pack_file_out.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "../objects/pack_index_out.hpp"
#include "shared_contracts/big_endian.hpp"

namespace git_logic::remotes {

namespace {

// Gathers 1 MiB before writing, so that many small appends cost few system calls.
constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

// Returns -1 with the text set as libgit2's error, the form in which libgit2's own calls fail.
int failed(const std::string& text) {
    git_error_set_str(GIT_ERROR_ODB, text.c_str());
    return -1;
}

std::string hex_of(const std::array<unsigned char, 20>& digest) {
    std::string out;
    for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
    return out;
}

// Sixteen hex digits. Should a name be taken all the same, O_EXCL at the open makes that a failure
// and not an overwrite.
std::string random_suffix() {
    std::random_device device;
    return fmt::format("{:08x}{:08x}", device(), device());
}

// Whole, a piece at a time as every file is written (shared_contracts::write_all).
bool write_all(int fd, std::string_view bytes) {
    const int err = shared_contracts::write_all(fd, bytes);
    // The shared writer returns its error as a value; it is copied into errno because the callers
    // build their messages from there.
    errno = err;
    return err == 0;
}

}  // namespace

std::optional<std::string> link_pack_into(const std::string& pack_folder, int pack_fd,
                                          const std::array<unsigned char, 20>& checksum, std::string_view index) {
    const std::string pack_temporary = pack_folder + "/tmp_pack_" + random_suffix();
    const std::string opened = fmt::format("/proc/self/fd/{}", pack_fd);
    // The /proc path is itself a symbolic link to the open file. AT_SYMLINK_FOLLOW makes linkat
    // link the file behind it; without the flag it would try to link the /proc entry.
    if (::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, pack_temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) return std::nullopt;
    const std::string index_temporary = pack_folder + "/tmp_idx_" + random_suffix();
    const std::string name = pack_folder + "/pack-" + hex_of(checksum);
    bool written = false;
    {
        const shared_contracts::UniqueFd out(
            ::open(index_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444));
        // Synced before the rename, so that the final name does not appear ahead of the index's
        // bytes on disk.
        written = out && write_all(out.get(), index) && ::fsync(out.get()) == 0;
    }
    // The pack first: a reader finds packs by their index.
    if (!written || ::rename(pack_temporary.c_str(), (name + ".pack").c_str()) != 0 ||
        ::rename(index_temporary.c_str(), (name + ".idx").c_str()) != 0) {
        ::unlink(pack_temporary.c_str());
        ::unlink(index_temporary.c_str());
        if (written) ::unlink((name + ".pack").c_str());
        return std::nullopt;
    }
    return name;
}

// With the index gone first, a reader no longer finds the pack by the time its data goes.
void remove_pack(const std::string& name) {
    ::unlink((name + ".idx").c_str());
    ::unlink((name + ".pack").c_str());
}

PackFileOut::PackFileOut(std::string pack_folder, Progress progress)
    : folder_(std::move(pack_folder)), progress_(std::move(progress)) {}

PackFileOut::~PackFileOut() {
    // finish empties the name once the pack is in place, so this removes only a pack that was
    // given up.
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

int PackFileOut::begin(std::uint32_t objects) {
    temporary_ = folder_ + "/tmp_pack_" + random_suffix();
    // Mode 0444 makes the finished pack read-only for later opens; this descriptor can still
    // write.
    fd_ = shared_contracts::UniqueFd(
        ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444));
    if (!fd_) {
        // Nothing was created under this name, so the destructor must not unlink it.
        temporary_.clear();
        return failed(fmt::format("cannot create a pack in {}: {}", folder_, std::strerror(errno)));
    }
    total_ = objects;
    entries_.reserve(objects);
    // The 12-byte header, magic, version 2 and object count, goes through append and so is hashed
    // and counted: the first entry starts at offset 12. No entry is open yet, so it enters no CRC.
    std::string header("PACK");
    shared_contracts::append_be32(header, 2);
    shared_contracts::append_be32(header, objects);
    return append(header);
}

void PackFileOut::close_entry() {
    in_entry_ = false;
}

int PackFileOut::entry(const git_oid& id) {
    // Told before each entry, as a pack arriving is counted: so many of so many written.
    if (progress_)
        if (const int rc = progress_(static_cast<std::uint32_t>(entries_.size()), total_, offset_); rc != 0) return rc;
    // The offset is where the next appended byte will land, and 0 is the start value of a CRC-32.
    // Opening an entry also ends the one before it.
    entries_.push_back(Entry{id, offset_, 0});
    in_entry_ = true;
    return 0;
}

// Neither hashes nor counts, which is why finish can send the trailer through here.
int PackFileOut::write_out(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() < kFlushBytes) return 0;
    if (!write_all(fd_.get(), buffer_)) return failed(fmt::format("cannot write a pack in {}: {}", folder_, std::strerror(errno)));
    buffer_.clear();
    // Told at each flush too: one large entry takes long, and the answer may stop it.
    if (progress_) {
        // The entry still open is not counted as written: with three entries started, this tells
        // two.
        const auto written = static_cast<std::uint32_t>(entries_.size() - (in_entry_ && !entries_.empty() ? 1 : 0));
        if (const int rc = progress_(written, total_, offset_); rc != 0) return rc;
    }
    return 0;
}

int PackFileOut::append(std::string_view bytes) {
    if (bytes.empty()) return 0;
    hash_.update(bytes);
    if (in_entry_) {
        Entry& last = entries_.back();
        // Carries on from the previous value, so an entry appended in several pieces gets the same
        // CRC as one appended whole.
        last.crc = libdeflate_crc32(last.crc, bytes.data(), bytes.size());
    }
    offset_ += bytes.size();
    return write_out(bytes);
}

int PackFileOut::finish() {
    close_entry();
    // The header announced the count before any entry was written, so a pack with more or fewer
    // would contradict itself.
    if (entries_.size() != total_) return failed("the pack written holds another number of objects than it says");
    // Taken before the trailer is sent: the checksum covers everything up to the trailer but not
    // the trailer.
    const auto checksum = hash_.finish();
    const std::string_view trailer(reinterpret_cast<const char*>(checksum.data()), checksum.size());
    if (const int rc = write_out(trailer); rc < 0) return rc;
    // Writes whatever stayed under the flush size, then syncs before the pack gets its final name.
    if (!write_all(fd_.get(), buffer_) || ::fsync(fd_.get()) != 0)
        return failed(fmt::format("cannot write a pack in {}: {}", folder_, std::strerror(errno)));
    buffer_.clear();
    fd_ = shared_contracts::UniqueFd();

    std::vector<objects::PackIndexEntry> entries;
    entries.reserve(entries_.size());
    for (const Entry& e : entries_) entries.push_back(objects::PackIndexEntry{e.id, e.offset, e.crc});
    const auto made = objects::pack_index_v2(entries, trailer);
    if (!made) return failed("the pack written holds an object twice");
    const std::string& index = *made;

    const std::string name = folder_ + "/pack-" + hex_of(checksum);
    const std::string index_temporary = folder_ + "/tmp_idx_" + random_suffix();
    {
        const shared_contracts::UniqueFd out(
            ::open(index_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444));
        if (!out || !write_all(out.get(), index) || ::fsync(out.get()) != 0) {
            ::unlink(index_temporary.c_str());
            return failed(fmt::format("cannot write a pack index in {}: {}", folder_, std::strerror(errno)));
        }
    }
    // The pack first: a reader finds packs by their index.
    if (::rename(temporary_.c_str(), (name + ".pack").c_str()) != 0 ||
        ::rename(index_temporary.c_str(), (name + ".idx").c_str()) != 0) {
        // Saved first, as the unlink may overwrite errno before the message is made.
        const int error = errno;
        ::unlink(index_temporary.c_str());
        return failed(fmt::format("cannot put a pack in place in {}: {}", folder_, std::strerror(error)));
    }
    // The temporary name is gone after the rename, so the destructor has nothing left to remove.
    temporary_.clear();
    if (progress_) return progress_(total_, total_, offset_);
    return 0;
}

}  // namespace git_logic::remotes
