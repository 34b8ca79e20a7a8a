/*
 * Turns one byte string into object files in a scratch repository and has libgit2 read them back
 * through the opener that carries the readers. read_objects_of empties the object folder, writes
 * either a loose file or an index and pack pair, and gathers the ids to ask for;
 * read_by_every_entry then puts each id through several lookups whose results are dropped. The
 * scratch folder is shared by all calls in the process, so calls must not overlap.
 */
#include "object_readers_fuzz.hpp"

#include <git2.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "git_logic/objects/object_readers.hpp"

namespace git_logic::fuzz {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kIdLength = GIT_OID_RAWSZ;
constexpr std::size_t kIdsRead = 24;  // of a pack: enough to reach deltas and their bases

// A repository made once, emptied of objects before each input.
const fs::path& scratch() {
    static const fs::path path = [] {
        git_libgit2_init();
        std::string folder = (fs::temp_directory_path() / "object-readers-fuzz-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        git_repository* repository = nullptr;
        if (git_repository_init(&repository, folder.c_str(), 0) < 0) std::abort();
        git_repository_free(repository);
        std::atexit([] { std::error_code ignored; fs::remove_all(scratch(), ignored); });
        return fs::path(folder);
    }();
    return path;
}

void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t be32(const std::uint8_t* p) {
    // Widened before the shift: as a plain int, a first byte of 0x80 or more would shift into the
    // sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The ids an index lists, as far as its bytes go, for either version.
std::vector<git_oid> listed_ids(std::string_view index) {
    std::vector<git_oid> ids;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(index.data());
    const bool v2 = index.size() >= 8 && index.substr(0, 4) == "\377tOc";
    const std::size_t fanout = v2 ? 8 : 0;
    if (index.size() < fanout + 1024) return ids;
    const std::size_t count = be32(bytes + fanout + 1020);
    // Version 1 puts a 4-byte offset before each id, so ids start at 1028 and lie 24 bytes apart;
    // version 2 packs them from 1032.
    const std::size_t first = fanout + 1024 + (v2 ? 0 : 4);
    const std::size_t step = v2 ? kIdLength : kIdLength + 4;
    // The count comes from the input, so the bytes present bound it too: a version 2 index of 1082
    // bytes claiming 9 ids yields two, since the third would end at 1092.
    for (std::size_t i = 0; i < std::min(count, kIdsRead) && first + i * step + kIdLength <= index.size(); ++i) {
        git_oid id{};
        std::copy_n(bytes + first + i * step, kIdLength, id.id);
        ids.push_back(id);
    }
    return ids;
}

void read_by_every_entry(git_odb* odb, const git_oid& id) {
    git_odb_object* object = nullptr;
    if (git_odb_read(&object, odb, &id) == 0) git_odb_object_free(object);
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    (void)git_odb_read_header(&size, &type, odb, &id);
    (void)git_odb_exists(odb, &id);
    object = nullptr;
    if (git_odb_read_prefix(&object, odb, &id, 7) == 0) git_odb_object_free(object);
    git_error_clear();
}

}  // namespace

void read_objects_of(const std::uint8_t* data, std::size_t size) {
    static unsigned long long input = 0;
    ++input;
    const fs::path& repo = scratch();
    const fs::path objects = repo / ".git" / "objects";
    std::error_code ignored;
    fs::remove_all(objects, ignored);
    fs::create_directories(objects / "pack");
    // An empty input stops here, before data[0] is read and size - 1 wraps round.
    if (size < 1) return;
    std::vector<git_oid> ids;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        if (rest.size() < kIdLength) return;
        git_oid id{};
        std::copy_n(data + 1, kIdLength, id.id);
        char hex[GIT_OID_HEXSZ + 1] = {};
        git_oid_tostr(hex, sizeof hex, &id);
        write(objects / std::string(hex, 2) / (hex + 2), rest.substr(kIdLength));
        ids.push_back(id);
    } else {
        if (rest.size() < 4) return;
        // A declared length beyond the input is cut: 1000 with 300 bytes left gives a 300-byte
        // index and an empty pack, and both substr calls stay in range.
        const std::size_t length = std::min<std::size_t>(be32(data + 1), rest.size() - 4);
        const std::string_view index = rest.substr(4, length);
        const std::string name = fmt::format("pack-{:040x}", input);
        write(objects / "pack" / (name + ".idx"), index);
        write(objects / "pack" / (name + ".pack"), rest.substr(4 + length));
        ids = listed_ids(index);
    }
    git_repository* repository = nullptr;
    // Opened only once the files are in place, and afresh for each input, so no repository handle
    // is carried over to the next one.
    if (objects::open_repository_with_readers(&repository, repo.c_str()) < 0) {
        git_error_clear();
        return;
    }
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repository) == 0) {
        for (const git_oid& id : ids) read_by_every_entry(odb, id);
        git_odb_free(odb);
    }
    git_error_clear();
    git_repository_free(repository);
}

}  // namespace git_logic::fuzz
