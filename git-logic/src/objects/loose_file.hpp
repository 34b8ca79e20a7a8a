#pragma once
// One loose object's file, read as git reads it: opened only as a regular file and never through
// a link, its header (at most 32 inflated bytes, git's limit) read first, then its content as it
// is inflated. The object database backend and the blob stream both read loose objects here.
#include <git2.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "file_inflater.hpp"
#include "git_logic/objects/loose_objects.hpp"

namespace git_logic::objects {

class LooseFile {
public:
    // Why there is no file to read: none there, a file that does not start as a zlib stream (git
    // reads no other form: it is corrupt), or a file that cannot be opened or is not a regular
    // file (`error` says why).
    struct Absent {
        enum class Kind { Missing, NotZlib, Unreadable } kind = Kind::Missing;
        int error = 0;
    };

    static std::expected<LooseFile, Absent> open(std::string_view objects_folder, const git_oid& id);

    LooseFile(LooseFile&&) noexcept = default;
    LooseFile& operator=(LooseFile&&) noexcept = default;

    // The header; a failure says what is wrong with the object ("its file is cut short", ...).
    std::expected<LooseHeader, std::string> read_header();
    // The content after the header: up to `out.size()` bytes, 0 at the end of the stream.
    std::expected<std::size_t, std::string> read(std::span<char> out);

private:
    explicit LooseFile(std::unique_ptr<FileInflater> inflater) : inflater_(std::move(inflater)) {}
    std::unique_ptr<FileInflater> inflater_;
    std::string pending_;  // content inflated with the header
    std::size_t taken_ = 0;
};

// What an inflater's failure says of a stored object.
std::string inflate_failure_text(const FileInflater::Error& error, std::string_view cut_short);

}  // namespace git_logic::objects
