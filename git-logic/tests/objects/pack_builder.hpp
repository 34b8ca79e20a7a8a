#pragma once
// Packs written by hand, with their version 2 index, as git lays them out, for shapes git itself
// never writes: entries whose size lies, whose data is damaged, deltas whose bases loop. Each
// entry is named by the id it is listed under in the index, whatever it holds.
#include <git2.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "shared_contracts/digest.hpp"
#include "test_support/temp_repo.hpp"

namespace pack_builder {

inline std::string zlib_compressed(std::string_view bytes, int level = Z_DEFAULT_COMPRESSION) {
    uLongf length = ::compressBound(static_cast<uLong>(bytes.size()));
    std::string out(length, '\0');
    EXPECT_EQ(::compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                          static_cast<uLong>(bytes.size()), level),
              Z_OK);
    out.resize(length);
    return out;
}

inline std::string sha1_of(std::string_view bytes) {
    shared_contracts::Sha1 sha;
    sha.update(bytes);
    const auto digest = sha.finish();
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

inline void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    namespace fs = std::filesystem;
    fs::create_directories(path.parent_path());
    if (fs::exists(path)) fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline git_oid oid_of(const std::string& hex) {
    git_oid id{};
    EXPECT_EQ(git_oid_fromstr(&id, hex.c_str()), 0) << hex;
    return id;
}

enum class Type { Blob = 3, OffsetDelta = 6, RefDelta = 7 };

struct Entry {
    git_oid id{};               // the id the index lists it under
    Type type = Type::Blob;
    std::uint64_t declared = 0;  // the size its header declares
    std::string compressed;     // its data as stored
    git_oid base_id{};          // for a ref delta
    std::size_t base_entry = 0;  // for an offset delta: the index of an entry of this pack
};

// A blob entry holding `content`, declaring its size.
inline Entry blob(const git_oid& id, std::string_view content) {
    return Entry{id, Type::Blob, content.size(), zlib_compressed(content), {}, 0};
}

// A delta of the object `base` whose data is a delta that copies nothing (it is never applied
// where a chain is refused).
inline Entry ref_delta(const git_oid& id, const git_oid& base) {
    const std::string delta("\x05\x05\x05hello", 8);
    return Entry{id, Type::RefDelta, delta.size(), zlib_compressed(delta), base, 0};
}
inline Entry offset_delta(const git_oid& id, std::size_t base_entry) {
    const std::string delta("\x05\x05\x05hello", 8);
    return Entry{id, Type::OffsetDelta, delta.size(), zlib_compressed(delta), {}, base_entry};
}

// The bytes of one pack and its index.
struct Pack {
    std::string pack;
    std::string index;
    std::string name;  // "pack-<checksum>"
    std::vector<std::uint64_t> offsets;
};

// Entries are laid out in order; an offset delta must name an earlier entry (as git requires),
// so a loop through offsets needs a ref delta forward.
inline Pack build(const std::vector<Entry>& entries) {
    Pack out;
    std::string& pack = out.pack;
    pack = "PACK";
    put_be32(pack, 2);
    put_be32(pack, static_cast<std::uint32_t>(entries.size()));
    std::vector<std::string> bytes_of(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::uint64_t at = pack.size();
        out.offsets.push_back(at);
        std::string entry;
        std::uint64_t rest = e.declared >> 4;
        entry += static_cast<char>((rest ? 0x80 : 0) | (static_cast<int>(e.type) << 4) | (e.declared & 15));
        while (rest) {
            const auto low = static_cast<unsigned char>(rest & 0x7f);
            rest >>= 7;
            entry += static_cast<char>((rest ? 0x80 : 0) | low);
        }
        if (e.type == Type::RefDelta) entry.append(reinterpret_cast<const char*>(e.base_id.id), GIT_OID_RAWSZ);
        if (e.type == Type::OffsetDelta) {
            std::uint64_t distance = at - out.offsets.at(e.base_entry);
            std::string encoded(1, static_cast<char>(distance & 0x7f));
            while (distance >>= 7) encoded.insert(encoded.begin(), static_cast<char>(0x80 | (--distance & 0x7f)));
            entry += encoded;
        }
        entry += e.compressed;
        bytes_of[i] = entry;
        pack += entry;
    }
    pack += sha1_of(pack);
    const std::string checksum = pack.substr(pack.size() - 20);

    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::memcmp(entries[a].id.id, entries[b].id.id, GIT_OID_RAWSZ) < 0;
    });
    std::string& index = out.index;
    index = "\377tOc";
    put_be32(index, 2);
    for (int byte = 0; byte < 256; ++byte) {
        const auto below = std::count_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id.id[0] <= byte; });
        put_be32(index, static_cast<std::uint32_t>(below));
    }
    for (const std::size_t i : order) index.append(reinterpret_cast<const char*>(entries[i].id.id), GIT_OID_RAWSZ);
    for (const std::size_t i : order)
        put_be32(index, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes_of[i].data()),
                                                           static_cast<uInt>(bytes_of[i].size()))));
    for (const std::size_t i : order) put_be32(index, static_cast<std::uint32_t>(out.offsets[i]));
    index += checksum;
    index += sha1_of(index);
    out.name = "pack-";
    for (const unsigned char c : checksum) out.name += fmt::format("{:02x}", c);
    return out;
}

// Makes the index of a pack of one entry say `word` for its offset, and with `large` hold one
// 64-bit offset (`word` then names it as 0x80000000).
inline void set_single_offset(Pack& pack, std::uint32_t word, std::optional<std::uint64_t> large = std::nullopt) {
    constexpr std::size_t kOffsetAt = 8 + 256 * 4 + GIT_OID_RAWSZ + 4;
    std::string index = pack.index.substr(0, pack.index.size() - 20);
    std::string encoded;
    put_be32(encoded, word);
    index.replace(kOffsetAt, 4, encoded);
    if (large) {
        std::string wide;
        put_be32(wide, static_cast<std::uint32_t>(*large >> 32));
        put_be32(wide, static_cast<std::uint32_t>(*large));
        index.insert(kOffsetAt + 4, wide);
    }
    index += sha1_of(index);
    pack.index = index;
}

// Writes the pack and its index into `repo`'s pack folder; the path of the pack.
inline std::filesystem::path install(const test_support::TempRepo& repo, const Pack& pack) {
    const std::filesystem::path folder = repo.git_dir() / "objects" / "pack";
    write_file(folder / (pack.name + ".pack"), pack.pack);
    write_file(folder / (pack.name + ".idx"), pack.index);
    return folder / (pack.name + ".pack");
}

}  // namespace pack_builder
