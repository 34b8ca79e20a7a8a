#pragma once
// A pack as a fetch receives it, spooled into the pack folder with plain writes (never mapped)
// and read as it arrives: each entry's header, its deflated data inflated only to find where it
// ends, its CRC-32, and the id of each whole object, hashed as a stream. Once the last byte is
// in, the trailer is checked, the deltas are resolved from their bases (read back with pread,
// the bases resolved last kept in a bounded cache), and the index is written beside the pack.
// Progress is told in libgit2's indexer figures, object by object.
#include <git2.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_contracts/digest.hpp"
#include "shared_contracts/unique_fd.hpp"

namespace git_logic::objects {

class ReceivedPack {
public:
    // Told after each entry read and each delta resolved; a nonzero answer stops the work.
    using Progress = std::function<int(const git_indexer_progress&)>;

    struct Entry {
        std::uint64_t offset = 0;       // where its header starts
        std::uint64_t data_offset = 0;  // where its deflated data starts
        std::uint64_t size = 0;         // its inflated size, as the header says
        std::uint64_t base = 0;         // an offset delta's base offset; a ref delta's base in ref_bases_
        git_oid id{};                   // known for a whole object, and for a delta once resolved
        std::uint32_t crc = 0;
        std::uint8_t type = 0;         // the entry's type: 1-4 whole, 6 offset delta, 7 ref delta
        std::uint8_t object_type = 0;  // the type of the object it stands for, once known
        bool known = false;
    };

    ReceivedPack(std::string pack_folder, Progress progress);
    ~ReceivedPack();
    ReceivedPack(const ReceivedPack&) = delete;
    ReceivedPack& operator=(const ReceivedPack&) = delete;

    // The next bytes of the pack as they arrive. Bytes past the trailer are not kept.
    int append(std::string_view bytes, git_indexer_progress& stats);

    enum class Outcome { Indexed, NeedsBasesFromOutside };
    // The trailer checked, the deltas resolved and the pack and its index put in place under the
    // pack's name; or, when some delta's base is not in the pack (a thin pack), nothing put in
    // place and the spooled pack left for another indexer. Negative on a refusal, with its error.
    int commit(git_indexer_progress& stats, Outcome& outcome);

    // The spooled pack, for another indexer: its path, and its bytes read `chunk` by `chunk`.
    const std::string& spooled_path() const { return temporary_; }
    int read_spooled(const std::function<int(std::string_view)>& chunk);

    // The name the pack was put in place under (folder/pack-<checksum>, no extension).
    const std::string& name() const { return name_; }

private:
    enum class Phase { Header, EntryHeader, EntryData, Trailer, Done };

    std::size_t take_header(std::string_view bytes, int& rc);
    std::size_t take_entry_header(std::string_view bytes, int& rc);
    std::size_t take_entry_data(std::string_view bytes, int& rc);
    std::size_t take_trailer(std::string_view bytes);
    int entry_done(git_indexer_progress& stats);
    int write_out(std::string_view bytes);
    int flush();
    int tell(const git_indexer_progress& stats);

    // received_pack_deltas.cpp
    int resolve_deltas(git_indexer_progress& stats, bool& all_resolved);
    int write_index_and_rename();

    std::string folder_;
    Progress progress_;
    std::string temporary_;
    std::string name_;
    shared_contracts::UniqueFd fd_;
    std::string buffer_;
    shared_contracts::Sha1 pack_hash_;
    std::array<unsigned char, 20> checksum_{};
    std::string trailer_;
    Phase phase_ = Phase::Header;
    std::string pending_;  // a header not yet whole
    std::uint64_t offset_ = 0;  // the pack's bytes taken so far
    std::uint32_t total_ = 0;
    std::vector<Entry> entries_;
    std::vector<git_oid> ref_bases_;
    // The entry being read.
    z_stream zs_{};
    bool zs_open_ = false;
    std::uint64_t inflated_ = 0;
    std::optional<shared_contracts::Sha1> object_hash_;
    std::string inflate_out_;
    bool committed_ = false;
};

// The header of a whole object, as its id is hashed: "<type> <size>\0".
std::string object_header(int type, std::uint64_t size);

}  // namespace git_logic::objects
