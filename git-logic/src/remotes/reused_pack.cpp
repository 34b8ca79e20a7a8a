#include "git_logic/remotes/reused_pack.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "../objects/file_inflater.hpp"
#include "../objects/pack_index.hpp"
#include "git_logic/objects/blob_stream.hpp"
#include "git_logic/objects/pack_set.hpp"
#include "git_logic/oid_set.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "pack_file_out.hpp"
#include "pack_out.hpp"
#include "range_crc.hpp"

namespace git_logic::remotes {

namespace fs = std::filesystem;
using objects::PackEntryHeader;
using objects::PackEntryType;

namespace {

constexpr std::size_t kReadChunk = std::size_t{64} << 10;

int failed(const std::string& text) {
    git_error_set_str(GIT_ERROR_ODB, text.c_str());
    return -1;
}

bool is_delta(PackEntryType type) { return type == PackEntryType::OffsetDelta || type == PackEntryType::RefDelta; }

struct Deflater {
    z_stream z{};
    bool open = false;
    Deflater() { open = deflateInit(&z, Z_DEFAULT_COMPRESSION) == Z_OK; }
    ~Deflater() {
        if (open) deflateEnd(&z);
    }
};

struct Inflater {
    z_stream z{};
    bool open = false;
    Inflater() { open = inflateInit(&z) == Z_OK; }
    ~Inflater() {
        if (open) inflateEnd(&z);
    }
};

// Inflates the entry data at `at` of `file` until `enough` says so (given what came out so far)
// or the stream ends; the compressed bytes it took, or nothing when it cannot be read.
// Buffers of a chunk each, made once.
struct Buffers {
    std::unique_ptr<char[]> in{new char[kReadChunk]};
    std::unique_ptr<char[]> out{new char[kReadChunk]};
};

}  // namespace

struct StoredPacks::State {
    struct Pack {
        objects::PackIndex index;
        objects::PackFile file;
        // Where each entry starts, in order: an entry ends where the next starts (or at the
        // trailer). Made when first needed; empty when an offset of the index cannot be read.
        mutable std::optional<std::vector<std::uint64_t>> starts;

        // Where the entry at `offset` ends; nothing when the index cannot say.
        std::optional<std::uint64_t> entry_end(std::uint64_t offset) const {
            if (!starts) {
                starts.emplace();
                starts->reserve(index.object_count());
                for (std::uint32_t i = 0; i < index.object_count(); ++i) {
                    const auto at = index.offset_at(i);
                    if (!at) {
                        starts->clear();
                        break;
                    }
                    starts->push_back(*at);
                }
                std::sort(starts->begin(), starts->end());
            }
            if (starts->empty()) return std::nullopt;
            const auto next = std::upper_bound(starts->begin(), starts->end(), offset);
            return next == starts->end() ? file.end : *next;
        }
    };
    std::vector<Pack> packs;
};

namespace {

template <class Enough>
std::optional<std::uint64_t> inflate_entry(const objects::PackFile& file, std::uint64_t at, Buffers& buffers,
                                           Enough&& enough) {
    Inflater inflater;
    if (!inflater.open) return std::nullopt;
    char* in = buffers.in.get();
    char* out = buffers.out.get();
    std::uint64_t next = at;
    while (true) {
        if (inflater.z.avail_in == 0) {
            if (next >= file.end) return std::nullopt;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, file.end - next));
            if (!objects::read_at(file.fd.get(), in, n, next)) return std::nullopt;
            next += n;
            inflater.z.next_in = reinterpret_cast<Bytef*>(in);
            inflater.z.avail_in = static_cast<uInt>(n);
        }
        inflater.z.next_out = reinterpret_cast<Bytef*>(out);
        inflater.z.avail_out = static_cast<uInt>(kReadChunk);
        const int zrc = inflate(&inflater.z, Z_NO_FLUSH);
        if (zrc != Z_OK && zrc != Z_BUF_ERROR && zrc != Z_STREAM_END) return std::nullopt;
        const std::string_view produced(out, kReadChunk - inflater.z.avail_out);
        if (enough(produced) || zrc == Z_STREAM_END) return inflater.z.total_in;
        if (zrc == Z_BUF_ERROR && inflater.z.avail_in != 0) return std::nullopt;
    }
}

// Where `id` is stored: which pack, at what offset, with what header.
struct Location {
    std::size_t pack = 0;
    std::uint32_t position = 0;  // among the index's ids
    std::uint64_t offset = 0;
    PackEntryHeader header;
};

std::optional<Location> locate(const StoredPacks::State& state, const git_oid& id) {
    for (std::size_t i = 0; i < state.packs.size(); ++i) {
        const auto position = state.packs[i].index.position_of(id);
        if (!position) continue;
        const auto offset = state.packs[i].index.offset_at(*position);
        if (!offset) return std::nullopt;
        auto header = objects::read_entry_header(state.packs[i].file, *offset);
        if (!header) return std::nullopt;
        return Location{i, *position, *offset, *header};
    }
    return std::nullopt;
}

// One object of the pack: where it is stored, and the object of the pack its stored delta is
// against, when that one goes too.
struct Entry {
    git_oid id{};
    std::optional<Location> stored;
    std::optional<std::size_t> base;
    enum class Mark { Waiting, Visiting, Written } mark = Mark::Waiting;
};

// Writes into `Out`: the fetching repository's pack writer (PackOut), or a pack file with its
// index made here (PackFileOut).
template <class Out>
class ReusedPackWriter {
public:
    ReusedPackWriter(git_repository* source, const StoredPacks::State& state, Out& out)
        : source_(source), state_(state), out_(out) {}

    int write(const std::vector<git_oid>& objects) {
        entries_.reserve(objects.size());
        OidMap<std::size_t> by_id;
        std::unordered_map<std::uint64_t, std::size_t> by_offset;  // (pack << 48) ^ offset
        const auto key = [](std::size_t pack, std::uint64_t offset) { return (std::uint64_t{pack} << 48) ^ offset; };
        for (const git_oid& id : objects) {
            if (!by_id.emplace(id, entries_.size()).second) continue;
            Entry entry{id, locate(state_, id), std::nullopt};
            if (!entry.stored) git_error_clear();
            if (entry.stored) by_offset.emplace(key(entry.stored->pack, entry.stored->offset), entries_.size());
            entries_.push_back(std::move(entry));
        }
        for (Entry& entry : entries_) {
            if (!entry.stored || !is_delta(entry.stored->header.type)) continue;
            const PackEntryHeader& header = entry.stored->header;
            if (header.type == PackEntryType::OffsetDelta) {
                if (const auto it = by_offset.find(key(entry.stored->pack, header.base_offset)); it != by_offset.end())
                    entry.base = it->second;
            } else if (const auto it = by_id.find(header.base_id); it != by_id.end()) {
                entry.base = it->second;
            }
        }
        if (const int rc = out_.begin(static_cast<std::uint32_t>(entries_.size())); rc < 0) return rc;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (const int rc = write_with_bases(i); rc < 0) return rc;
        return out_.finish();
    }

private:
    // Entry `i` after the bases its delta needs, deepest first (no recursion: chains run deep).
    int write_with_bases(std::size_t i) {
        std::vector<std::size_t> chain;
        for (std::optional<std::size_t> at = i; at && entries_[*at].mark == Entry::Mark::Waiting;
             at = entries_[*at].base) {
            entries_[*at].mark = Entry::Mark::Visiting;
            chain.push_back(*at);
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            Entry& entry = entries_[*it];
            // A base met again while its chain is walked (a cycle) is no base: written whole.
            const bool reuse_delta = entry.base && entries_[*entry.base].mark == Entry::Mark::Written;
            if (const int rc = out_.entry(entry.id); rc != 0) return rc;
            const int rc = entry.stored && (!is_delta(entry.stored->header.type) || reuse_delta) ? copy_stored(entry)
                                                                                              : write_whole(entry);
            if (rc < 0) return rc;
            entry.mark = Entry::Mark::Written;
        }
        return 0;
    }

    // The entry as its pack stores it; a delta against the base's id. With a version 2 index
    // the stored bytes are copied as they are, from where the entry starts to where the next
    // one does, and must match the CRC-32 the index records for them (as git's pack-objects
    // checks an entry it reuses): no byte is inflated. A version 1 index records no CRC: the
    // entry is inflated through to its end, which checks its stream and says where it ends.
    int copy_stored(const Entry& entry) {
        const Location& stored = *entry.stored;
        const StoredPacks::State::Pack& pack = state_.packs[stored.pack];
        const objects::PackFile& file = pack.file;
        const std::optional<std::uint32_t> recorded = pack.index.crc_at(stored.position);
        std::optional<std::uint64_t> length;
        if (recorded) {
            if (const auto end = pack.entry_end(stored.offset); end && *end > stored.header.data_at)
                length = *end - stored.header.data_at;
        } else {
            length = inflate_entry(file, stored.header.data_at, buffers_, [](std::string_view) { return false; });
        }
        if (!length) return write_whole(entry);
        std::string bytes;
        if (is_delta(stored.header.type)) {
            bytes = PackOut::entry_header(GIT_OBJECT_REF_DELTA, stored.header.size);
            const git_oid& base = entries_[*entry.base].id;
            bytes.append(reinterpret_cast<const char*>(base.id), GIT_OID_RAWSZ);
        } else {
            bytes = PackOut::entry_header(static_cast<int>(stored.header.type), stored.header.size);
        }
        if (const int rc = out_.append(bytes); rc < 0) return rc;
        // The stored header is the start of what the CRC covers; it lies in the pack's mapping.
        std::uint32_t crc = libdeflate_crc32(0, file.map.bytes() + stored.offset, stored.header.data_at - stored.offset);
        for (std::uint64_t at = stored.header.data_at, left = *length; left > 0;) {
            const auto held = window_.read(stored.pack, file, at, left);
            if (held.empty()) return failed("the pack " + file.name + " could not be read");
            crc = libdeflate_crc32(crc, held.data(), held.size());
            if (const int rc = out_.append(held); rc < 0) return rc;
            at += held.size();
            left -= held.size();
        }
        if (recorded && crc != *recorded) {
            char hex[GIT_OID_HEXSZ + 1] = {};
            git_oid_tostr(hex, sizeof hex, &entry.id);
            return failed(fmt::format("the pack {} is damaged: the stored object {} does not match the CRC its index "
                                      "records for it",
                                      file.name, hex));
        }
        return 0;
    }

    // The object written whole: a blob stored loose or whole in a pack read as a stream and
    // deflated as it is read (a large blob is never held whole; the stream checks its id at
    // its end); anything else read whole through libgit2's readers, then deflated.
    int write_whole(const Entry& entry) {
        if (auto stream = objects::BlobStream::open(source_, entry.id)) return write_streamed(*stream);
        git_odb* raw_odb = nullptr;
        if (const int rc = git_repository_odb(&raw_odb, source_); rc < 0) return rc;
        const repository::OdbHandle odb(raw_odb);
        git_odb_object* raw = nullptr;
        if (const int rc = git_odb_read(&raw, raw_odb, &entry.id); rc < 0) return rc;
        const std::unique_ptr<git_odb_object, void (*)(git_odb_object*)> object(raw, git_odb_object_free);
        const std::size_t size = git_odb_object_size(raw);
        uLongf bound = compressBound(static_cast<uLong>(size));
        std::string compressed(bound, '\0');
        if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &bound,
                      static_cast<const Bytef*>(git_odb_object_data(raw)), static_cast<uLong>(size),
                      Z_DEFAULT_COMPRESSION) != Z_OK)
            return failed("cannot compress an object");
        compressed.resize(bound);
        if (const int rc = out_.append(PackOut::entry_header(git_odb_object_type(raw), size)); rc < 0) return rc;
        return out_.append(compressed);
    }

    int write_streamed(objects::BlobStream& stream) {
        if (const int rc = out_.append(PackOut::entry_header(GIT_OBJECT_BLOB, stream.size())); rc < 0) return rc;
        Deflater deflater;
        if (!deflater.open) return failed("cannot start compressing a blob");
        char* in = buffers_.in.get();
        char* out = buffers_.out.get();
        for (bool end = false; !end;) {
            const auto read = stream.read({in, kReadChunk});
            if (!read) return failed(read.error().empty() ? std::string("cannot read a blob") : read.error());
            end = *read == 0;
            deflater.z.next_in = reinterpret_cast<Bytef*>(in);
            deflater.z.avail_in = static_cast<uInt>(*read);
            int zrc = Z_OK;
            do {
                deflater.z.next_out = reinterpret_cast<Bytef*>(out);
                deflater.z.avail_out = static_cast<uInt>(kReadChunk);
                zrc = deflate(&deflater.z, end ? Z_FINISH : Z_NO_FLUSH);
                if (zrc == Z_STREAM_ERROR) return failed("cannot compress a blob");
                if (const int rc = out_.append({out, kReadChunk - deflater.z.avail_out}); rc < 0) return rc;
            } while (deflater.z.avail_out == 0 || (end && zrc != Z_STREAM_END));
        }
        return 0;
    }

    // The part of a pack read last: entries are mostly written in the order they are stored, so
    // one read of a chunk serves the small entries that follow (not one read an entry).
    class Window {
    public:
        // Up to `wanted` bytes of `file` (pack `pack`) from `at`, read when not held; empty when
        // they cannot be read.
        std::string_view read(std::size_t pack, const objects::PackFile& file, std::uint64_t at, std::uint64_t wanted) {
            if (pack != pack_ || at < from_ || at >= to_) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, file.end - at));
                if (n == 0 || !objects::read_at(file.fd.get(), bytes_.get(), n, at)) {
                    to_ = from_;
                    return {};
                }
                pack_ = pack;
                from_ = at;
                to_ = at + n;
            }
            return {bytes_.get() + (at - from_), static_cast<std::size_t>(std::min(wanted, to_ - at))};
        }

    private:
        std::unique_ptr<char[]> bytes_{new char[kReadChunk]};
        std::size_t pack_ = 0;
        std::uint64_t from_ = 0, to_ = 0;
    };

    git_repository* source_;
    const StoredPacks::State& state_;
    Out& out_;
    std::vector<Entry> entries_;
    Buffers buffers_;
    Window window_;
};

}  // namespace

StoredPacks::StoredPacks(git_repository* repo) : state_(std::make_unique<State>()) {
    const std::string objects_folder = (fs::path(git_repository_commondir(repo)) / "objects").string();
    for (const std::string& index_path : objects::pack_index_paths(objects_folder)) {
        auto index = objects::PackIndex::open(index_path);
        if (!index) continue;
        const std::string pack_path = index_path.substr(0, index_path.size() - 4) + ".pack";
        auto file = objects::open_pack_file(pack_path, *index);
        if (!file) continue;  // read through libgit2 instead, which says what is wrong
        state_->packs.push_back(State::Pack{std::move(*index), std::move(*file)});
    }
}

StoredPacks::~StoredPacks() = default;

int write_reused_pack(git_repository* source, const StoredPacks& packs, const std::vector<git_oid>& objects,
                      git_odb_writepack* writepack, git_indexer_progress* stats) {
    PackOut out(writepack, stats);
    ReusedPackWriter<PackOut> writer(source, *packs.state_, out);
    return writer.write(objects);
}

namespace {

// Every entry of `pack` against the CRC its index records: 0, a failure (the error set), or the
// progress callback's nonzero answer.
int check_every_entry(const StoredPacks::State::Pack& pack, std::uint32_t total, const PackFileOut::Progress& progress) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order;  // offset, position
    order.reserve(pack.index.object_count());
    for (std::uint32_t i = 0; i < pack.index.object_count(); ++i) {
        const auto offset = pack.index.offset_at(i);
        if (!offset) return failed(fmt::format("the pack {} cannot be read: {}", pack.file.name, offset.error()));
        order.emplace_back(*offset, i);
    }
    std::sort(order.begin(), order.end());
    // The entries lie end to end: the small ones are read through a chunk at a time, each read
    // serving every entry (or part of one) it holds, not one read an entry (a clone of many small
    // files made one read a file); a long one is summed in parts, on a few threads.
    std::vector<char> chunk(kReadChunk);
    std::uint64_t held_from = 0, held_to = 0;  // the part of the pack in `chunk`
    std::vector<char> buffer;
    std::uint64_t checked = 0, reported = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto [start, position] = order[k];
        const std::uint64_t end = k + 1 < order.size() ? order[k + 1].first : pack.file.end;
        if (end <= start || end > pack.file.end) return failed(fmt::format("the pack {} is damaged", pack.file.name));
        std::uint32_t crc = 0;
        if (end - start > chunk.size()) {
            const auto told = [&](std::uint64_t done) {
                if (!progress || checked + done - reported < (std::uint64_t{1} << 20)) return 0;
                reported = checked + done;
                return progress(0, total, reported);
            };
            const RangeCrc sum = crc_of_range(pack.file.fd.get(), start, end, buffer, told);
            if (sum.stopped != 0) return sum.stopped;
            if (sum.unreadable) return failed("the pack " + pack.file.name + " could not be read");
            checked += end - start;
            if (const int rc = told(0); rc != 0) return rc;
            crc = sum.crc;
        } else {
            for (std::uint64_t at = start; at < end;) {
                if (at < held_from || at >= held_to) {
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(pack.file.end - at, chunk.size()));
                    if (!objects::read_at(pack.file.fd.get(), chunk.data(), n, at))
                        return failed("the pack " + pack.file.name + " could not be read");
                    held_from = at;
                    held_to = at + n;
                }
                const auto n = static_cast<std::size_t>(std::min(end, held_to) - at);
                crc = libdeflate_crc32(crc, chunk.data() + (at - held_from), n);
                at += n;
                checked += n;
            }
            if (progress && checked - reported >= (std::uint64_t{1} << 20)) {
                reported = checked;
                if (const int rc = progress(0, total, checked); rc != 0) return rc;
            }
        }
        if (crc != pack.index.crc_at(position)) {
            char hex[GIT_OID_HEXSZ + 1] = {};
            const git_oid id = pack.index.id_at_position(position);
            git_oid_tostr(hex, sizeof hex, &id);
            return failed(fmt::format("the pack {} is damaged: the stored object {} does not match the CRC its index "
                                      "records for it",
                                      pack.file.name, hex));
        }
    }
    return 0;
}

// The packs linked, taken away again unless the write they are part of completes.
struct LinkedPacks {
    std::vector<std::string> names;
    bool kept = false;
    ~LinkedPacks() {
        if (kept) return;
        for (const std::string& name : names) remove_pack(name);
    }
};

}  // namespace

int write_reused_pack_file(git_repository* source, const StoredPacks& packs, const std::vector<git_oid>& objects,
                           const std::string& pack_folder, PackLinks may_link, const PackFileOut::Progress& progress) {
    // A pack of the source every object of which goes (a clone's, mostly) is taken whole, as
    // git's local clone takes it: linked, once each of its entries matches its CRC. The objects
    // of the other packs, and loose ones, are written into a pack of their own.
    OidSet wanted;
    for (const git_oid& id : objects) wanted.insert(id);
    OidSet linked;
    LinkedPacks links;
    const auto total = static_cast<std::uint32_t>(objects.size());
    for (const StoredPacks::State::Pack& pack : packs.state_->packs) {
        const std::uint32_t count = pack.index.object_count();
        if (may_link == PackLinks::Never || count == 0 || !pack.index.crc_at(0)) continue;
        bool all = true;
        for (std::uint32_t i = 0; i < count && all; ++i) {
            const git_oid id = pack.index.id_at_position(i);
            all = wanted.contains(id) && !linked.contains(id);
        }
        if (!all) continue;
        if (const int rc = check_every_entry(pack, total, progress); rc != 0) return rc;
        auto name = link_pack_into(pack_folder, pack.file.fd.get(), pack.index.pack_checksum(), pack.index.bytes());
        if (!name) continue;
        links.names.push_back(std::move(*name));
        for (std::uint32_t i = 0; i < count; ++i) linked.insert(pack.index.id_at_position(i));
    }
    std::vector<git_oid> rest;
    if (!linked.empty()) {
        for (const git_oid& id : objects)
            if (!linked.contains(id)) rest.push_back(id);
        if (progress)
            if (const int rc = progress(static_cast<std::uint32_t>(linked.size()), total, 0); rc != 0) return rc;
        links.kept = rest.empty();
        if (rest.empty()) return 0;
    }
    PackFileOut out(pack_folder, progress);
    ReusedPackWriter<PackFileOut> writer(source, *packs.state_, out);
    const int rc = writer.write(linked.empty() ? objects : rest);
    links.kept = rc == 0;
    return rc;
}

}  // namespace git_logic::remotes
