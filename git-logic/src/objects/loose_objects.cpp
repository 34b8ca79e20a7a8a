#include "git_logic/objects/loose_objects.hpp"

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

struct LooseReader {
    git_odb_backend parent;
    std::string objects;  // the objects folder, ending in '/'
};

int fail(const git_oid* id, std::string_view why) {
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, id);
    git_error_set_str(GIT_ERROR_ODB, fmt::format("the object {} is corrupt: {}", hex, why).c_str());
    return GIT_ERROR;
}

// Reads the object `id`: its type and size, and with `data` its content (allocated for libgit2).
int read_loose(LooseReader& reader, const git_oid* id, git_object_t* type, std::size_t* size, void** data) {
    auto file = LooseFile::open(reader.objects, *id);
    if (!file) {
        switch (file.error().kind) {
        case LooseFile::Absent::Kind::Missing: return GIT_ENOTFOUND;
        case LooseFile::Absent::Kind::Uncompressed: return GIT_PASSTHROUGH;
        case LooseFile::Absent::Kind::Unreadable: break;
        }
        git_error_set_str(GIT_ERROR_OS,
                          fmt::format("failed to read a loose object: {}", std::strerror(file.error().error)).c_str());
        return GIT_ERROR;
    }
    const auto header = file->read_header();
    if (!header) return fail(id, header.error());
    const std::uint64_t declared = header->size;
    if (declared >= std::numeric_limits<std::size_t>::max()) return fail(id, "it declares more than memory can hold");
    *type = header->type;
    *size = static_cast<std::size_t>(declared);
    if (data == nullptr) return 0;

    const auto length = static_cast<std::size_t>(declared);
    auto* out = static_cast<char*>(git_odb_backend_data_alloc(&reader.parent, length + 1));
    if (out == nullptr) return fail(id, fmt::format("its {} bytes do not fit in memory", length));
    const auto drop = [&](int rc) {
        git_odb_backend_data_free(&reader.parent, out);
        return rc;
    };
    std::size_t have = 0;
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

int read_object(void** data, std::size_t* length, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    return read_loose(*reinterpret_cast<LooseReader*>(backend), id, type, length, data);
}

int read_object_header(std::size_t* length, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    return read_loose(*reinterpret_cast<LooseReader*>(backend), id, type, length, nullptr);
}

void free_reader(git_odb_backend* backend) { delete reinterpret_cast<LooseReader*>(backend); }

}  // namespace

std::optional<LooseHeader> parse_loose_header(std::string_view inflated) {
    const std::size_t nul = inflated.find('\0');
    const std::size_t space = inflated.find(' ');
    if (nul == std::string_view::npos || space == std::string_view::npos || space > nul) return std::nullopt;
    const std::string_view name = inflated.substr(0, space);
    LooseHeader header;
    header.type = name == "blob"     ? GIT_OBJECT_BLOB
                  : name == "tree"   ? GIT_OBJECT_TREE
                  : name == "commit" ? GIT_OBJECT_COMMIT
                  : name == "tag"    ? GIT_OBJECT_TAG
                                     : GIT_OBJECT_INVALID;
    const std::string_view digits = inflated.substr(space + 1, nul - space - 1);
    if (header.type == GIT_OBJECT_INVALID || digits.empty() || digits.size() > 19 ||
        (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        header.size = header.size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    header.length = nul + 1;
    return header;
}

std::string loose_object_path(std::string_view objects, const git_oid& id) {
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &id);
    const std::string_view slash = objects.ends_with('/') ? "" : "/";
    return fmt::format("{}{}{:.2}/{}", objects, slash, hex, hex + 2);
}

git_odb_backend* new_loose_reader(std::string objects) {
    auto* reader = new (std::nothrow) LooseReader{};
    if (reader == nullptr) return nullptr;
    if (git_odb_init_backend(&reader->parent, GIT_ODB_BACKEND_VERSION) < 0) {
        delete reader;
        return nullptr;
    }
    reader->objects = std::move(objects);
    reader->parent.read = read_object;
    reader->parent.read_header = read_object_header;
    reader->parent.free = free_reader;
    return &reader->parent;
}

}  // namespace git_logic::objects
