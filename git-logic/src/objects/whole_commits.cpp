#include "git_logic/objects/whole_commits.hpp"

#include <libdeflate.h>

#include "object_backends.hpp"
#include "packs.hpp"

namespace git_logic::objects {

namespace {

// A commit larger than this is left to the object database (and its streaming limits).
constexpr std::uint64_t kLargestCommit = std::uint64_t{64} << 20;

}  // namespace

void WholeCommitReader::FreeDecompressor::operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }

WholeCommitReader::WholeCommitReader(git_repository* repository) : packs_(pack_set_of(repository)) {
    if (packs_ != nullptr) inflater_.reset(libdeflate_alloc_decompressor());
}

WholeCommitReader::~WholeCommitReader() = default;
WholeCommitReader::WholeCommitReader(WholeCommitReader&&) noexcept = default;
WholeCommitReader& WholeCommitReader::operator=(WholeCommitReader&&) noexcept = default;

void WholeCommitReader::prefetch(const git_oid& id) const {
    if (!inflater_) return;
    for (const auto& pack : packs_->packs())
        if (const PackIndex* index = pack->open_index()) index->prefetch(id);
}

std::optional<std::string_view> WholeCommitReader::read(const git_oid& id) {
    if (!inflater_) return std::nullopt;
    // As the store looks: the packs in their order, the first whose sound index holds the id.
    for (const auto& pack : packs_->packs()) {
        const auto index = pack->index();
        if (!index) return std::nullopt;  // it may hold the id: the store weighs the refusal
        const auto position = (*index)->position_of(id);
        if (!position) continue;
        const auto file = pack->file();
        if (!file || (*file)->map.bytes() == nullptr) return std::nullopt;
        // The chain check of an entry stored whole ends at the entry: its offset and header read,
        // as below. A delta is left to the store, which checks its chain.
        const auto offset = (*index)->offset_at(*position);
        if (!offset) return std::nullopt;
        const auto header = read_entry_header(**file, *offset);
        if (!header || header->type != PackEntryType::Commit || header->size > kLargestCommit ||
            header->data_at >= (*file)->end)
            return std::nullopt;
        buffer_.resize(static_cast<std::size_t>(header->size));
        std::size_t used = 0, written = 0;
        // The stream ends before the pack's trailer; its checksum is checked.
        const auto result = libdeflate_zlib_decompress_ex(
            inflater_.get(), (*file)->map.bytes() + header->data_at, static_cast<std::size_t>((*file)->end - header->data_at),
            buffer_.data(), buffer_.size(), &used, &written);
        if (result != LIBDEFLATE_SUCCESS || written != buffer_.size()) return std::nullopt;
        return std::string_view(buffer_);
    }
    return std::nullopt;  // not packed: loose, or nowhere
}

}  // namespace git_logic::objects
