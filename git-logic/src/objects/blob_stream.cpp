#include "git_logic/objects/blob_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "shared_contracts/digest.hpp"
#include "stored_blob.hpp"

namespace git_logic::objects {

namespace {

std::string short_id(const git_oid& id) {
    char hex[8] = {};
    git_oid_tostr(hex, sizeof hex, &id);
    return hex;
}

}  // namespace

struct BlobStream::State {
    git_oid id{};
    std::uint64_t size = 0;
    std::unique_ptr<Source> source;
    shared_contracts::Sha1 hash;  // of "blob <size>\0" and every byte read
    std::uint64_t read = 0;
    bool ended = false;

    std::unexpected<std::string> corrupt(std::string_view why) const {
        return std::unexpected(fmt::format("the object {} is corrupt: {}", short_id(id), why));
    }
};

BlobStream::BlobStream(const git_oid& id, std::uint64_t size, std::unique_ptr<Source> source)
    : state_(std::make_unique<State>()) {
    state_->id = id;
    state_->size = size;
    state_->source = std::move(source);
    state_->hash.update(fmt::format("blob {}", size));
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
    auto got = s.source->read(buffer);
    if (!got) return s.corrupt(got.error());
    if (*got > 0) {
        s.read += *got;
        if (s.read > s.size) return s.corrupt(fmt::format("it holds more than the {} bytes it declares", s.size));
        s.hash.update(std::string_view(buffer.data(), *got));
        return *got;
    }
    if (s.read < s.size) return s.corrupt(fmt::format("it ends after {} of the {} bytes it declares", s.read, s.size));
    const auto digest = s.hash.finish();
    if (std::memcmp(digest.data(), s.id.id, digest.size()) != 0) return s.corrupt("its content does not match its id");
    s.ended = true;
    return 0;
}

}  // namespace git_logic::objects
