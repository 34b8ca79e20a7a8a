/*
 * Streams a blob's content piece by piece and checks it against the object id on the way. open()
 * takes the loose object if there is one, else the packed one, and the constructor seeds a SHA-1
 * with the object header. Each read() draws bytes through State, which counts and hashes them; a
 * short length or a wrong digest is noticed only when the source runs out. A caller must therefore
 * read until 0 comes back before relying on the bytes.
 */
#include "git_logic/objects/blob_stream.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "read_ahead.hpp"
#include "shared_contracts/digest.hpp"
#include "stored_blob.hpp"

namespace git_logic::objects {

namespace {

// Eight bytes take seven hex digits and the NUL, since git_oid_tostr cuts the id to the buffer it
// gets.
std::string short_id(const git_oid& id) {
    char hex[8] = {};
    git_oid_tostr(hex, sizeof hex, &id);
    return hex;
}

}  // namespace

// The stored bytes are inflated on one thread and hashed on another while the caller takes them
// (ReadAhead); where threads cannot be had, all three happen in turn on the caller's.
struct BlobStream::State {
    git_oid id{};
    std::uint64_t size = 0;
    std::unique_ptr<Source> source;
    shared_contracts::Sha1 hash;  // of "blob <size>\0" and every byte read
    // Counted apart from `read` because the source can be ahead of the caller: an overlong object
    // is caught on this count, a short one on the other.
    std::uint64_t produced = 0;   // bytes the source gave
    std::uint64_t read = 0;       // bytes the caller took
    bool ended = false;
    std::unique_ptr<ReadAhead> ahead;  // before `source` is dropped
    bool in_turn = false;

    std::unexpected<std::string> corrupt(std::string_view why) const {
        return std::unexpected(fmt::format("the object {} is corrupt: {}", short_id(id), why));
    }

    // The source's next bytes, never more than the object declares.
    std::expected<std::size_t, std::string> produce(std::span<char> buffer) {
        auto got = source->read(buffer);
        if (!got) return std::unexpected(std::move(got.error()));
        produced += *got;
        // With 10 bytes declared, pieces of 8 and 4 make 12, and the second piece fails here
        // instead of being passed on.
        if (produced > size) return std::unexpected(fmt::format("it holds more than the {} bytes it declares", size));
        return *got;
    }

    std::expected<std::size_t, std::string> next(std::span<char> buffer) {
        if (!ahead && !in_turn) {
            try {
                // The lambdas hold this State's address, which stays the same when the BlobStream
                // is moved, as only the pointer to it changes hands.
                ahead = std::make_unique<ReadAhead>([this](std::span<char> into) { return produce(into); },
                                                    [this](std::string_view piece) { hash.update(piece); });
            } catch (const std::system_error&) {
                in_turn = true;
            }
        }
        if (ahead) return ahead->read(buffer);
        auto got = produce(buffer);
        if (got && *got > 0) hash.update(std::string_view(buffer.data(), *got));
        return got;
    }
};

BlobStream::BlobStream(const git_oid& id, std::uint64_t size, std::unique_ptr<Source> source)
    : state_(std::make_unique<State>()) {
    state_->id = id;
    state_->size = size;
    state_->source = std::move(source);
    state_->hash.update(fmt::format("blob {}", size));
    // The length is given because a string_view built from the literal alone would stop at the NUL
    // and be empty.
    state_->hash.update(std::string_view("\0", 1));
}
BlobStream::BlobStream(BlobStream&&) noexcept = default;
BlobStream& BlobStream::operator=(BlobStream&&) noexcept = default;
BlobStream::~BlobStream() = default;

std::optional<BlobStream> BlobStream::open(git_repository* repository, const git_oid& id) {
    git_buf objects = GIT_BUF_INIT;
    if (git_repository_item_path(&objects, repository, GIT_REPOSITORY_ITEM_OBJECTS) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::string folder(objects.ptr, objects.size);
    git_buf_dispose(&objects);
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    auto stored = open_loose_blob(folder, id);
    if (!stored) stored = open_packed_blob(repository, id);
    if (!stored) return std::nullopt;
    return BlobStream(id, stored->size, std::move(stored->source));
}

std::uint64_t BlobStream::size() const { return state_->size; }

std::expected<std::size_t, std::string> BlobStream::read(std::span<char> buffer) {
    State& s = *state_;
    if (s.ended) return 0;
    auto got = s.next(buffer);
    if (!got) return s.corrupt(got.error());
    if (*got > 0) {
        s.read += *got;
        return *got;
    }
    if (s.read < s.size) return s.corrupt(fmt::format("it ends after {} of the {} bytes it declares", s.read, s.size));
    // Pieces may still be waiting for the hashing thread; finishing before it is done would give
    // the digest of only part of the content.
    if (s.ahead) s.ahead->wait_observed();
    const auto digest = s.hash.finish();
    if (std::memcmp(digest.data(), s.id.id, digest.size()) != 0) return s.corrupt("its content does not match its id");
    s.ended = true;
    return 0;
}

}  // namespace git_logic::objects
