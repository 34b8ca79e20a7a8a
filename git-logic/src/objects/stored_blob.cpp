/*
 * Opens a blob for reading in pieces, giving its declared size and a source that inflates the
 * content as it is read. Each opener reads the object's header first and builds a source only if
 * the type is a blob. The source takes over the open file or a descriptor of its own, so it
 * carries what it reads from. Any failure before that gives nothing, without a reason, and the
 * caller has to read the blob another way.
 */
#include "stored_blob.hpp"

#include <fcntl.h>

#include <string_view>

#include "file_inflater.hpp"
#include "loose_file.hpp"
#include "object_backends.hpp"
#include "pack_index.hpp"
#include "packs.hpp"

namespace git_logic::objects {

namespace {

// A loose object's bytes after its header.
class LooseSource final : public BlobStream::Source {
public:
    explicit LooseSource(LooseFile file) : file_(std::move(file)) {}
    std::expected<std::size_t, std::string> read(std::span<char> buffer) override { return file_.read(buffer); }

private:
    LooseFile file_;
};

// A pack entry's compressed bytes, up to the pack's trailer; it ends where the zlib stream ends.
class PackedSource final : public BlobStream::Source {
public:
    PackedSource(shared_contracts::UniqueFd pack, std::uint64_t start, std::uint64_t end)
        : inflater_(std::move(pack), start, end) {}
    std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
        const auto got = inflater_.read(buffer);
        if (!got) return std::unexpected(inflate_failure_text(got.error(), "its compressed data is cut short"));
        return *got;
    }

private:
    FileInflater inflater_;
};

// The entry at `position` of `pack`, when it is a blob stored whole.
std::optional<StoredBlob> blob_entry(Pack& pack, const PackIndex& index, std::uint32_t position) {
    const auto offset = index.offset_at(position);
    const auto file = pack.file();
    if (!offset || !file) return std::nullopt;
    const auto header = read_entry_header(**file, *offset);
    if (!header || header->type != PackEntryType::Blob) return std::nullopt;
    // The source gets a duplicate descriptor that it closes itself, leaving the pack's own one
    // open. F_DUPFD_CLOEXEC also keeps the duplicate from being inherited by programs started
    // through exec.
    shared_contracts::UniqueFd fd(::fcntl((*file)->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    return StoredBlob{header->size, std::make_unique<PackedSource>(std::move(fd), header->data_at, (*file)->end)};
}

}  // namespace

std::optional<StoredBlob> open_loose_blob(const std::string& objects_folder, const git_oid& id) {
    auto file = LooseFile::open(objects_folder, id);
    if (!file) return std::nullopt;
    // Has to come before the move below: it takes the header off the stream, so the source's first
    // read starts at the content.
    const auto header = file->read_header();
    if (!header || header->type != GIT_OBJECT_BLOB) return std::nullopt;
    return StoredBlob{header->size, std::make_unique<LooseSource>(std::move(*file))};
}

std::optional<StoredBlob> open_packed_blob(git_repository* repository, const git_oid& id) {
    PackSet* packs = pack_set_of(repository);
    if (packs == nullptr) return std::nullopt;
    for (const auto& pack : packs->packs()) {
        const auto index = pack->index();
        // An index that cannot be had does not end the search, since another pack may hold the
        // blob.
        if (!index) continue;
        // The first pack that lists the id decides. If its entry is a delta, the result is
        // nothing, even if a later pack stores the blob whole.
        if (const auto position = (*index)->position_of(id)) return blob_entry(*pack, **index, *position);
    }
    return std::nullopt;
}

}  // namespace git_logic::objects
