#include "whole_entries.hpp"

#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <vector>

namespace git_logic::objects {

namespace {

// Objects up to this size inflate into a scratch buffer of the thread (with room for
// libdeflate's fast loop) and are copied into their own; larger ones inflate in place.
constexpr std::size_t kScratchLimit = std::size_t{16} << 10;
// What libdeflate's fast loop needs free past its output (a longest match and a word more),
// with room to spare: without it a small object is decoded all the way by its slow loop.
constexpr std::size_t kInflateRoom = 1024;

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor and scratch buffer per thread: no set-up per object, no lock between readers.
struct ThreadInflater {
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor{libdeflate_alloc_decompressor()};
    std::vector<char> scratch;
};

ThreadInflater& thread_inflater() {
    thread_local ThreadInflater inflater;
    return inflater;
}

bool stored_whole(PackEntryType type) {
    return type == PackEntryType::Commit || type == PackEntryType::Tree || type == PackEntryType::Blob ||
           type == PackEntryType::Tag;
}

// git numbers pack entry types as libgit2 numbers object types.
git_object_t object_type(PackEntryType type) { return static_cast<git_object_t>(static_cast<int>(type)); }

// Inflates the entry's data (up to the pack's trailer) into `out`: whether they make exactly
// `size` bytes, their Adler-32 sound. A stream that would make more fills `out` and fails.
bool inflate_exactly(ThreadInflater& inflater, const PackFile& file, std::uint64_t data_at, char* out,
                     std::size_t room, std::size_t size) {
    std::size_t used = 0, written = 0;
    const auto result = libdeflate_zlib_decompress_ex(inflater.decompressor.get(), file.map.bytes() + data_at,
                                                      static_cast<std::size_t>(file.end - data_at), out, room, &used,
                                                      &written);
    return result == LIBDEFLATE_SUCCESS && written == size;
}

}  // namespace

int read_whole_entry_header(const PackFile& file, std::uint64_t offset, std::size_t* size, git_object_t* type) {
    const auto header = read_entry_header(file, offset);
    if (!header || !stored_whole(header->type) || header->size > SIZE_MAX - 1) return GIT_PASSTHROUGH;
    *size = static_cast<std::size_t>(header->size);
    *type = object_type(header->type);
    return 0;
}

int read_whole_entry(git_odb_backend* backend, const PackFile& file, std::uint64_t offset, void** data,
                     std::size_t* size, git_object_t* type) {
    if (file.map.bytes() == nullptr) return GIT_PASSTHROUGH;
    const auto header = read_entry_header(file, offset);
    if (!header || !stored_whole(header->type) || header->data_at >= file.end) return GIT_PASSTHROUGH;
    // zlib makes at most 1,032 bytes of each byte it reads: a larger size is a lie, which
    // libgit2's reader refuses without an allocation of that size.
    const std::uint64_t compressed = file.end - header->data_at;
    if (header->size / 1032 > compressed) return GIT_PASSTHROUGH;
    ThreadInflater& inflater = thread_inflater();
    if (!inflater.decompressor) return GIT_PASSTHROUGH;
    const auto length = static_cast<std::size_t>(header->size);
    char* buffer = nullptr;
    if (length <= kScratchLimit) {
        inflater.scratch.resize(kScratchLimit + kInflateRoom);
        if (!inflate_exactly(inflater, file, header->data_at, inflater.scratch.data(), inflater.scratch.size(), length))
            return GIT_PASSTHROUGH;
        buffer = static_cast<char*>(git_odb_backend_data_alloc(backend, length + 1));
        if (buffer == nullptr) return GIT_PASSTHROUGH;
        std::memcpy(buffer, inflater.scratch.data(), length);
    } else {
        // One byte past the size: a stream that makes more fills it and is refused.
        buffer = static_cast<char*>(git_odb_backend_data_alloc(backend, length + 1));
        if (buffer == nullptr) return GIT_PASSTHROUGH;
        if (!inflate_exactly(inflater, file, header->data_at, buffer, length + 1, length)) {
            git_odb_backend_data_free(backend, buffer);
            return GIT_PASSTHROUGH;
        }
    }
    buffer[length] = '\0';  // as libgit2's readers end every object they read
    *data = buffer;
    *size = length;
    *type = object_type(header->type);
    return 0;
}

}  // namespace git_logic::objects
