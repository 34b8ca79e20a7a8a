#include "stored_blob.hpp"

#include <string_view>

#include "file_inflater.hpp"
#include "git_logic/objects/pack_set.hpp"
#include "loose_file.hpp"
#include "pack_index.hpp"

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

// The entry `id` of the pack `base`.pack, when it is a blob stored whole and the pack is the one
// the index was made for.
std::optional<StoredBlob> blob_entry(const std::string& base, const PackIndex& index, const git_oid& id) {
    const auto offset = index.find(id);
    if (!offset || !*offset) return std::nullopt;
    auto pack = open_pack_file(base + ".pack", index);
    if (!pack) return std::nullopt;
    const auto header = read_entry_header(*pack, **offset);
    if (!header || header->type != PackEntryType::Blob) return std::nullopt;
    return StoredBlob{header->size, std::make_unique<PackedSource>(std::move(pack->fd), header->data_at, pack->end)};
}

}  // namespace

std::optional<StoredBlob> open_loose_blob(const std::string& objects_folder, const git_oid& id) {
    auto file = LooseFile::open(objects_folder, id);
    if (!file) return std::nullopt;
    const auto header = file->read_header();
    if (!header || header->type != GIT_OBJECT_BLOB) return std::nullopt;
    return StoredBlob{header->size, std::make_unique<LooseSource>(std::move(*file))};
}

std::optional<StoredBlob> open_packed_blob(const std::string& objects_folder, const git_oid& id) {
    for (const std::string& path : pack_index_paths(objects_folder)) {
        const std::string base = path.substr(0, path.size() - 4);
        if (const auto index = PackIndex::open(path))
            if (auto found = blob_entry(base, *index, id)) return found;
    }
    return std::nullopt;
}

}  // namespace git_logic::objects
