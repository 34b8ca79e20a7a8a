#include "git_logic/objects/whole_commits.hpp"

#include <libdeflate.h>

#include "object_backends.hpp"
#include "packs.hpp"

namespace git_logic::objects {

namespace {

// A commit larger than this is left to the object database (and its streaming limits).
constexpr std::uint64_t kLargestCommit = std::uint64_t{64} << 20;

// What libdeflate's fast loop needs free past its output (a longest match and a word more),
// with room to spare.
constexpr std::size_t kInflateRoom = 1024;

// A walk that has placed this many commits is a long one (a scroll): large indexes get the table
// of their ids' first two bytes, a pass over the ids that pays for itself within a few pages.
// A short walk (the first pages) never waits for it.
constexpr std::uint64_t kPlacedBeforeTwoBytes = 8192;
constexpr std::uint32_t kObjectsWorthTwoBytes = std::uint32_t{1} << 16;

}  // namespace

void WholeCommitReader::FreeDecompressor::operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }

WholeCommitReader::WholeCommitReader(git_repository* repository) : packs_(pack_set_of(repository)) {
    if (packs_ != nullptr) {
        inflater_.reset(libdeflate_alloc_decompressor());
        // A listing is kept as long as the set is: the reader's stays valid.
        listed_ = &packs_->packs();
    }
}

WholeCommitReader::~WholeCommitReader() = default;
WholeCommitReader::WholeCommitReader(WholeCommitReader&&) noexcept = default;
WholeCommitReader& WholeCommitReader::operator=(WholeCommitReader&&) noexcept = default;

std::optional<WholeCommitReader::Place> WholeCommitReader::prefetch(const git_oid& id) const {
    if (!inflater_) return std::nullopt;
    std::optional<Place> guess;
    for (std::size_t k = 0; k < listed_->size(); ++k)
        if (const PackIndex* index = (*listed_)[k]->open_index()) {
            const std::uint32_t position = index->prefetch(id);
            if (k == 0 && position < index->object_count()) guess = Place{0, position};
        }
    return guess;
}

std::optional<WholeCommitReader::Place> WholeCommitReader::place_of(const git_oid& id) {
    if (!inflater_) return std::nullopt;
    if (++placed_ == kPlacedBeforeTwoBytes)
        for (const auto& pack : *listed_)
            if (const PackIndex* index = pack->open_index(); index && index->object_count() >= kObjectsWorthTwoBytes)
                index->index_by_two_bytes();
    for (std::size_t k = 0; k < listed_->size(); ++k) {
        const auto index = (*listed_)[k]->index();
        if (!index) return std::nullopt;
        if (const auto position = (*index)->position_of(id)) return Place{static_cast<std::uint32_t>(k), *position};
    }
    return std::nullopt;
}

std::uint32_t WholeCommitReader::objects_in(const Place& place) const {
    const PackIndex* index = (*listed_)[place.pack]->open_index();
    return index ? index->object_count() : 0;
}

std::optional<std::string_view> WholeCommitReader::read(const git_oid& id, const std::optional<Place>& place) {
    if (!inflater_) return std::nullopt;
    const auto& packs = packs_->packs();
    // The place was found in the packs as the store still lists them: every pack before it
    // holds no copy and has a sound index, so the store's loop below would stop at the same entry.
    if (place && &packs == listed_) {
        Pack& pack = *packs[place->pack];
        return read_entry(pack, *pack.open_index(), place->position);
    }
    // As the store looks: the packs in their order, the first whose sound index holds the id.
    for (const auto& pack : packs) {
        const auto index = pack->index();
        if (!index) return std::nullopt;  // it may hold the id: the store weighs the refusal
        const auto position = (*index)->position_of(id);
        if (!position) continue;
        return read_entry(*pack, **index, *position);
    }
    return std::nullopt;  // not packed: loose, or nowhere
}

std::optional<std::string_view> WholeCommitReader::read_entry(Pack& pack, const PackIndex& index, std::uint32_t position) {
    const auto file = pack.file();
    if (!file || (*file)->map.bytes() == nullptr) return std::nullopt;
    // The chain check of an entry stored whole ends at the entry: its offset and header read,
    // as below. A delta is left to the store, which checks its chain.
    const auto offset = index.offset_at(position);
    if (!offset) return std::nullopt;
    const auto header = read_entry_header(**file, *offset);
    if (!header || header->type != PackEntryType::Commit || header->size > kLargestCommit ||
        header->data_at >= (*file)->end)
        return std::nullopt;
    const auto size = static_cast<std::size_t>(header->size);
    // Room past the declared size: libdeflate decodes with its fast loop only while that much
    // room is left, and a commit is smaller than the room, so an exact buffer would be decoded
    // all the way by its slow loop. A stream that inflates to more (or less) than declared is
    // refused all the same.
    buffer_.resize(size + kInflateRoom);
    std::size_t used = 0, written = 0;
    // The stream ends before the pack's trailer; its checksum is checked.
    const auto result = libdeflate_zlib_decompress_ex(
        inflater_.get(), (*file)->map.bytes() + header->data_at, static_cast<std::size_t>((*file)->end - header->data_at),
        buffer_.data(), buffer_.size(), &used, &written);
    if (result != LIBDEFLATE_SUCCESS || written != size) return std::nullopt;
    return std::string_view(buffer_.data(), size);
}

}  // namespace git_logic::objects
