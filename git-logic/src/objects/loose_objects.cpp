/*
 * Finds and reads loose objects, which are stored one to a file under folders named for the first
 * two hex digits of their ids. read_loose_object opens and inflates a file through LooseFile and
 * turns each failure into a libgit2 error code and message. find_loose_prefix works from file
 * names alone and opens no object, so an id it counts may still fail to read. The header parser
 * and the path builder depend on their arguments only.
 */
#include "git_logic/objects/loose_objects.hpp"

#include <dirent.h>

#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <git2/sys/odb_backend.h>

#include <fmt/format.h>

#include "loose_file.hpp"
#include "object_backends.hpp"

namespace git_logic::objects {

namespace {

int fail(const git_oid* id, std::string_view why) {
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, id);
    git_error_set_str(GIT_ERROR_ODB, fmt::format("the object {} is corrupt: {}", hex, why).c_str());
    return GIT_ERROR;
}

}  // namespace

// `type` and `size` are set as soon as the header is accepted, so they may hold values even when
// the content then fails; `data` is set only on success.
int read_loose_object(const std::string& objects, git_odb_backend* backend, const git_oid* id, git_object_t* type,
                      std::size_t* size, void** data) {
    auto file = LooseFile::open(objects, *id);
    if (!file) {
        switch (file.error().kind) {
        case LooseFile::Absent::Kind::Missing: return GIT_ENOTFOUND;
        case LooseFile::Absent::Kind::NotZlib:
            return fail(id, fmt::format("its file {} is not a zlib stream", loose_object_path(objects, *id)));
        case LooseFile::Absent::Kind::Unreadable: break;
        }
        git_error_set_str(GIT_ERROR_OS,
                          fmt::format("failed to read a loose object: {}", std::strerror(file.error().error)).c_str());
        return GIT_ERROR;
    }
    const auto header = file->read_header();
    if (!header) return fail(id, header.error());
    const std::uint64_t declared = header->size;
    // Keeps `length + 1` below from wrapping to 0. A header's 19 digits fit a 64-bit size_t; with
    // a 32-bit one, 4294967295 and above are refused here.
    if (declared >= std::numeric_limits<std::size_t>::max()) return fail(id, "it declares more than memory can hold");
    *type = header->type;
    *size = static_cast<std::size_t>(declared);
    // A header-only read stops before the content, so damage further into the stream is not
    // noticed here.
    if (data == nullptr) return 0;

    const auto length = static_cast<std::size_t>(declared);
    auto* out = static_cast<char*>(git_odb_backend_data_alloc(backend, length + 1));
    if (out == nullptr) return fail(id, fmt::format("its {} bytes do not fit in memory", length));
    // Once the buffer exists, each failing return goes through this, since the caller gets no
    // pointer to free.
    const auto drop = [&](int rc) {
        git_odb_backend_data_free(backend, out);
        return rc;
    };
    std::size_t have = 0;
    // A read may give fewer bytes than asked for, so the loop goes on until the declared size is
    // reached. An empty object skips it.
    while (have < length) {
        const auto got = file->read(std::span<char>(out + have, length - have));
        if (!got) return drop(fail(id, got.error()));
        if (*got == 0) return drop(fail(id, fmt::format("it ends after {} of the {} bytes it declares", have, length)));
        have += *got;
    }
    // The content is complete: the stream must end here.
    char extra = 0;
    const auto more = file->read(std::span<char>(&extra, 1));
    if (!more) return drop(fail(id, more.error()));
    if (*more != 0) return drop(fail(id, "it holds more than it declares"));
    out[length] = '\0';
    *data = out;
    return 0;
}

std::size_t find_loose_prefix(const std::string& objects, const git_oid& prefix, std::size_t hex_length,
                              git_oid* first, std::size_t limit) {
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &prefix);
    std::size_t found = 0;
    for (unsigned fan = 0; fan < 256 && found < limit; ++fan) {
        const std::string folder_name = fmt::format("{:02x}", fan);
        // Two or more digits select one folder; a single "a" visits a0 to af, and no digits visit
        // all 256.
        if (hex_length >= 2 && folder_name != std::string_view(hex, 2)) continue;
        if (hex_length == 1 && folder_name[0] != hex[0]) continue;
        DIR* dir = ::opendir(fmt::format("{}{}{}", objects, objects.ends_with('/') ? "" : "/", folder_name).c_str());
        // Fan-out folders exist only once something was stored in them, so one that does not open
        // counts as empty.
        if (dir == nullptr) continue;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = folder_name + entry->d_name;
            // The length test also drops "." and "..". The first two digits were settled by the
            // folder, so the comparison starts at the third.
            if (name.size() != GIT_OID_HEXSZ || (hex_length > 2 && name.compare(2, hex_length - 2, hex + 2, hex_length - 2) != 0))
                continue;
            git_oid id{};
            if (git_oid_fromstr(&id, name.c_str()) < 0) {
                git_error_clear();
                continue;
            }
            // Names that differ only in letter case parse to the same id; a repeat of the first is
            // not counted as a second match.
            if (found > 0 && git_oid_equal(&id, first)) continue;
            if (found == 0) *first = id;
            // Leaves only the inner loop, so the folder is still closed; the outer condition then
            // ends the search.
            if (++found >= limit) break;
        }
        ::closedir(dir);
    }
    return found;
}

std::optional<LooseHeader> parse_loose_header(std::string_view inflated) {
    const std::size_t nul = inflated.find('\0');
    const std::size_t space = inflated.find(' ');
    // A space after the NUL belongs to the content and cannot separate type from size.
    if (nul == std::string_view::npos || space == std::string_view::npos || space > nul) return std::nullopt;
    const std::string_view name = inflated.substr(0, space);
    LooseHeader header;
    header.type = name == "blob"     ? GIT_OBJECT_BLOB
                  : name == "tree"   ? GIT_OBJECT_TREE
                  : name == "commit" ? GIT_OBJECT_COMMIT
                  : name == "tag"    ? GIT_OBJECT_TAG
                                     : GIT_OBJECT_INVALID;
    const std::string_view digits = inflated.substr(space + 1, nul - space - 1);
    // Nineteen digits stay below 2^64, so the sum below cannot overflow. "0" is accepted, "012" is
    // not.
    if (header.type == GIT_OBJECT_INVALID || digits.empty() || digits.size() > 19 ||
        (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        header.size = header.size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Counts the NUL too: for "blob 12" and its NUL, the space is at 4, the NUL at 7, and the
    // content starts at 8.
    header.length = nul + 1;
    return header;
}

std::string loose_object_path(std::string_view objects, const git_oid& id) {
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &id);
    const std::string_view slash = objects.ends_with('/') ? "" : "/";
    return fmt::format("{}{}{:.2}/{}", objects, slash, hex, hex + 2);
}

}  // namespace git_logic::objects
