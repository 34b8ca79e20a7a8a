#pragma once
// A blob's bytes a chunk at a time, as git streams a blob into a file: from a loose object, or
// from a pack entry stored whole, not as a delta (objects/stored_blob.hpp), inflated as they are
// read. The bytes are checked as they pass: never more than the
// object declares, not fewer, and together they hash to its id. The size an object declares is
// never allocated: a stream holds a few chunks, whatever it declares.
#include <git2.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace git_logic::objects {

// Blobs at least this large are streamed into their files where no conversion needs them whole:
// a write holds a few MiB of one, not the whole file.
inline constexpr std::size_t kStreamedBlobBytes = std::size_t{16} << 20;

class BlobStream {
public:
    // What reads the stored bytes (a loose object's, a pack entry's): up to `buffer.size()` of them,
    // 0 at their end, or why they cannot be read.
    class Source {
    public:
        virtual ~Source() = default;
        virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
    };

    // The blob `id` of `repository` as a stream; nothing where it cannot be read so (a delta, an
    // object of another object store, an index or pack this reader does not know): it is then read
    // whole.
    static std::optional<BlobStream> open(git_repository* repository, const git_oid& id);

    BlobStream(BlobStream&&) noexcept;
    BlobStream& operator=(BlobStream&&) noexcept;
    ~BlobStream();

    // The size the object declares.
    std::uint64_t size() const;
    // Up to `buffer.size()` bytes of the blob; 0 at its end, once every byte was read and they were
    // found to be the object's. A failure says why the object is not what it should be.
    std::expected<std::size_t, std::string> read(std::span<char> buffer);

private:
    struct State;
    BlobStream(const git_oid& id, std::uint64_t size, std::unique_ptr<Source> source);
    std::unique_ptr<State> state_;
};

}  // namespace git_logic::objects
