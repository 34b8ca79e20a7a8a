/*
 * Writes a pack holding only the given blobs into a libgit2 writepack, keeping memory small where
 * the store allows it. Each blob goes out as an entry header followed by its deflated content,
 * pulled chunk by chunk through a callback. Blobs that cannot be streamed are read whole and then
 * cut into the same chunks. The first failure ends the write with a negative code.
 */
#include "git_logic/remotes/streamed_pack.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/objects/blob_stream.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "pack_out.hpp"

namespace git_logic::remotes {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

// Sets the message and gives -1, so callers can return the call itself.
int failed(const std::string& text) {
    git_error_set_str(GIT_ERROR_ODB, text.c_str());
    return -1;
}

// `open` keeps deflateEnd away from a stream whose start failed.
struct Deflater {
    z_stream z{};
    bool open = false;
    Deflater() { open = deflateInit(&z, Z_DEFAULT_COMPRESSION) == Z_OK; }
    ~Deflater() {
        if (open) deflateEnd(&z);
    }
};

// Deflates what `next` gives (a chunk at a time, empty at the end) into `out`.
template <class Next>
int deflate_into(PackOut& out, Next&& next) {
    Deflater deflater;
    if (!deflater.open) return failed("cannot start compressing a blob");
    std::string compressed(kChunk, '\0');
    bool end = false;
    while (!end) {
        auto chunk = next();
        // No value means failure, with the error already set by `next`; an empty chunk means the
        // end.
        if (!chunk) return -1;
        end = chunk->empty();
        deflater.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk->data()));
        deflater.z.avail_in = static_cast<uInt>(chunk->size());
        int zrc = Z_OK;
        // Repeats while the output buffer comes back full, as zlib may hold more, and after the
        // last chunk until zlib reports the stream's end.
        do {
            deflater.z.next_out = reinterpret_cast<Bytef*>(compressed.data());
            deflater.z.avail_out = static_cast<uInt>(compressed.size());
            zrc = deflate(&deflater.z, end ? Z_FINISH : Z_NO_FLUSH);
            if (zrc == Z_STREAM_ERROR) return failed("cannot compress a blob");
            if (const int rc = out.append({compressed.data(), compressed.size() - deflater.z.avail_out}); rc < 0)
                return rc;
        } while (deflater.z.avail_out == 0 || (end && zrc != Z_STREAM_END));
    }
    return 0;
}

int write_blob(PackOut& out, git_repository* source, const git_oid& id) {
    std::string buffer(kChunk, '\0');
    if (auto stream = objects::BlobStream::open(source, id)) {
        // The header precedes the content and states its uncompressed size, so the size must be
        // known before reading starts.
        if (const int rc = out.append(PackOut::entry_header(GIT_OBJECT_BLOB, stream->size())); rc < 0) return rc;
        return deflate_into(out, [&]() -> std::optional<std::string_view> {
            auto read = stream->read({buffer.data(), buffer.size()});
            if (!read) {
                failed(read.error().empty() ? std::string("cannot read a blob") : read.error());
                return std::nullopt;
            }
            return std::string_view(buffer.data(), *read);
        });
    }
    // Stored as a delta, or elsewhere than a pack or loose object: read whole, as the pack
    // builder would read it.
    git_odb* raw_odb = nullptr;
    if (const int rc = git_repository_odb(&raw_odb, source); rc < 0) return rc;
    repository::OdbHandle odb(raw_odb);
    git_odb_object* raw = nullptr;
    if (const int rc = git_odb_read(&raw, odb.get(), &id); rc < 0) return rc;
    std::unique_ptr<git_odb_object, void (*)(git_odb_object*)> object(raw, git_odb_object_free);
    const std::size_t size = git_odb_object_size(raw);
    if (const int rc = out.append(PackOut::entry_header(GIT_OBJECT_BLOB, size)); rc < 0) return rc;
    std::size_t at = 0;
    return deflate_into(out, [&]() -> std::optional<std::string_view> {
        // A blob of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB; then `n` is 0, and the empty piece
        // ends the stream.
        const std::size_t n = std::min(kChunk, size - at);
        std::string_view piece(static_cast<const char*>(git_odb_object_data(raw)) + at, n);
        at += n;
        return piece;
    });
}

}  // namespace

int write_streamed_blobs(git_repository* source, const std::vector<git_oid>& blobs, git_odb_writepack* writepack,
                         git_indexer_progress* stats) {
    PackOut out(writepack, stats);
    // The pack header holds the entry count, so exactly this many blobs must follow before finish.
    if (const int rc = out.begin(static_cast<std::uint32_t>(blobs.size())); rc < 0) return rc;
    for (const git_oid& id : blobs)
        if (const int rc = write_blob(out, source, id); rc < 0) return rc;
    return out.finish();
}

}  // namespace git_logic::remotes
