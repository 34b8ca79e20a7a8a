#pragma once
// The one zlib reader of stored objects: the compressed bytes of a file between two offsets (a
// loose object's whole file, a pack entry's data up to the pack's trailer), inflated as they are
// read. The file is read a little at first (a header needs a few dozen bytes: a header-only read
// never reads a whole object), then in larger pieces, so a stream holds at most one piece. The
// Adler-32 that ends the stream is checked as zlib checks it (with zlib's words when it fails).
#include <zlib.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared_contracts/unique_fd.hpp"

namespace git_logic::objects {

// Reads `length` bytes at `offset` of `fd`, whatever pieces the system returns them in; false
// when the file ends first or cannot be read.
bool read_at(int fd, void* into, std::size_t length, std::uint64_t offset);

// The size of the regular file `fd`; 0 for anything else.
std::uint64_t regular_file_size(int fd);

class FileInflater {
public:
    enum class Failure { CutShort, Damaged, Unreadable };
    struct Error {
        Failure failure = Failure::Damaged;
        std::string zlib_message;  // zlib's own words, for damaged data
    };

    FileInflater(shared_contracts::UniqueFd file, std::uint64_t start, std::uint64_t end);
    FileInflater(const FileInflater&) = delete;
    FileInflater& operator=(const FileInflater&) = delete;
    ~FileInflater();

    // Fills `out` unless the stream ends first: the bytes given, 0 once the stream has ended.
    std::expected<std::size_t, Error> read(std::span<char> out);

private:
    std::optional<Error> check_trailer();

    shared_contracts::UniqueFd file_;
    std::uint64_t next_;
    std::uint64_t end_;
    std::size_t piece_;  // how much the next read of the file takes
    std::vector<char> input_;
    z_stream zlib_{};
    std::uint32_t adler_ = 1;  // of the bytes given so far
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace git_logic::objects
