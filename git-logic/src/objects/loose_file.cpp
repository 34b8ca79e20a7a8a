/*
 * Opens a loose object's file and serves its inflated content. open() accepts only a regular file
 * that begins as a zlib stream and otherwise says why not. read_header() must come next, since it
 * takes the header off the front of the stream; read() then gives the content, starting with
 * whatever was inflated along with the header.
 */
#include "loose_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace git_logic::objects {

namespace {

using shared_contracts::UniqueFd;

constexpr std::size_t kHeaderLimit = 32;  // "commit 18446744073709551615" and a NUL fit

// Whether the file starts as a zlib stream does (the form git has written loose objects in since
// its first years).
bool starts_as_zlib(const unsigned char (&first)[2]) {
    // Low four bits of 8 mean deflate, and a clear top bit a window of at most 32 KiB; the two
    // bytes taken as a big-endian number must divide by 31. For 0x78 0x9C that is 30876 = 31 *
    // 996.
    const unsigned word = (static_cast<unsigned>(first[0]) << 8) | first[1];
    return (first[0] & 0x8F) == 0x08 && word % 31 == 0;
}

}  // namespace

std::string inflate_failure_text(const FileInflater::Error& error, std::string_view cut_short) {
    switch (error.failure) {
    case FileInflater::Failure::CutShort: return std::string(cut_short);
    case FileInflater::Failure::Unreadable: return "its file could not be read";
    case FileInflater::Failure::Damaged: break;
    }
    return fmt::format("its compressed data is damaged ({})", error.zlib_message);
}

std::expected<LooseFile, LooseFile::Absent> LooseFile::open(std::string_view objects_folder, const git_oid& id) {
    const std::string path = loose_object_path(objects_folder, id);
    // O_NOFOLLOW makes the open fail when the object's file is itself a symbolic link, which is
    // then reported as Unreadable.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return std::unexpected(Absent{Absent::Kind::Missing, error});
        return std::unexpected(Absent{Absent::Kind::Unreadable, error});
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(Absent{Absent::Kind::Unreadable, errno});
    if (!S_ISREG(st.st_mode)) return std::unexpected(Absent{Absent::Kind::Unreadable, EINVAL});
    const auto size = static_cast<std::uint64_t>(st.st_size);
    unsigned char first[2] = {};
    if (size < 2 || !read_at(file.get(), first, sizeof first, 0) || !starts_as_zlib(first))
        return std::unexpected(Absent{Absent::Kind::NotZlib, 0});
    return LooseFile(std::make_unique<FileInflater>(std::move(file), 0, size));
}

std::expected<LooseHeader, std::string> LooseFile::read_header() {
    char head[kHeaderLimit];
    const auto got = inflater_->read(std::span<char>(head, sizeof head));
    if (!got) return std::unexpected(inflate_failure_text(got.error(), "its file is cut short"));
    const std::string_view inflated(head, *got);
    const auto header = parse_loose_header(inflated);
    if (!header) return std::unexpected(std::string("its header cannot be read"));
    // For "blob 5", a NUL and "hello", all 12 bytes are inflated at once; with a header length of
    // 7, "hello" is kept for read().
    pending_.assign(inflated.substr(header->length));
    taken_ = 0;
    return *header;
}

std::expected<std::size_t, std::string> LooseFile::read(std::span<char> out) {
    // Kept bytes are given alone, even if `out` has room for more, so a count below the buffer's
    // size does not mean the end.
    if (taken_ < pending_.size()) {
        const std::size_t length = std::min(out.size(), pending_.size() - taken_);
        std::memcpy(out.data(), pending_.data() + taken_, length);
        taken_ += length;
        return length;
    }
    const auto got = inflater_->read(out);
    if (!got) return std::unexpected(inflate_failure_text(got.error(), "its file is cut short"));
    return *got;
}

}  // namespace git_logic::objects
