#pragma once
// The conversions a checkout makes a piece at a time, as git's streaming filters make them:
// `$Id$` (the `ident` attribute) and then LF to CRLF (text whose line endings are CRLF in the
// working tree). Neither needs the whole file: a chunk edge that splits a "$Id" or a CRLF is
// carried over to the next chunk, and the bytes are those git writes whatever the chunks are.
// (What needs the whole file, text=auto's look at the content, an encoding, a filter driver,
// is never done here.)
#include <git2.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "git_logic/objects/blob_stream.hpp"

namespace git_logic::worktree {

struct StreamedConversion {
    bool ident = false;  // "$Id$" and git-style "$Id: ... $" become "$Id: <blob id> $"
    bool crlf = false;   // a LF not after a CR becomes CRLF
    bool any() const { return ident || crlf; }
};

// The conversion of one blob, fed a chunk at a time.
class StreamedConverter {
public:
    StreamedConverter(StreamedConversion conversion, const git_oid& blob);
    // Appends to `out` what `in` becomes (some of it may wait for the next chunk).
    void feed(std::string_view in, std::string& out);
    // Appends what was held back at the end of the blob.
    void finish(std::string& out);

private:
    void to_crlf(std::string_view in, std::string& out);
    void ident(std::string_view in, std::string& out);
    StreamedConversion conversion_;
    std::string expansion_;   // ": <hex> $"
    int matched_ = 0;         // how much of "$Id" was seen, or kSkipping
    std::string held_;        // "$Id:..." while its end is looked for
    std::string between_;     // ident's output on its way to the line endings
    bool after_cr_ = false;   // the last byte given to the line endings was a CR
};

// What `bytes` of the blob `blob` become, whole.
std::string converted_whole(StreamedConversion conversion, const git_oid& blob, std::string_view bytes);

// Bytes a checkout writes, read a chunk at a time (the writer's source where they are not held
// in memory whole).
class ContentStream {
public:
    virtual ~ContentStream() = default;
    // Up to `buffer.size()` bytes; 0 at the end; why reading failed.
    virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

// A blob's stream through its conversion: the bytes a checkout writes, a chunk at a time.
class ConvertedBlobStream : public ContentStream {
public:
    ConvertedBlobStream(objects::BlobStream stream, const git_oid& blob, StreamedConversion conversion);
    // Up to `buffer.size()` bytes; 0 at the end; the stream's failure, as BlobStream says it.
    std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

private:
    objects::BlobStream stream_;
    StreamedConversion conversion_;
    StreamedConverter converter_;
    std::string input_;
    std::string pending_;
    std::size_t taken_ = 0;  // of pending_
    bool ended_ = false;
};

}  // namespace git_logic::worktree
