#include "git_logic/objects/loose_objects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <git2/sys/odb_backend.h>

#include <fmt/format.h>

#include "shared_contracts/unique_fd.hpp"

namespace git_logic::objects {

namespace {

using shared_contracts::UniqueFd;

// Beside the object database's own pack reader (2), ahead of its loose one (1).
constexpr int kPriority = 2;
constexpr std::size_t kHeaderLimit = 64;  // "commit 18446744073709551615" and a NUL fit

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

// The loose object's compressed bytes; empty with `*missing` where there is no such file.
std::vector<unsigned char> read_object_file(const LooseReader& reader, const git_oid* id, bool& missing, int& err) {
    const std::string path = loose_object_path(reader.objects, *id);
    missing = false;
    err = 0;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) {
        missing = errno == ENOENT || errno == ENOTDIR;
        err = errno;
        return {};
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        err = errno != 0 ? errno : EINVAL;
        return {};
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return bytes;
}

// Whether `bytes` start as a zlib stream does (the form git has written loose objects in since
// its first years).
bool is_zlib_stream(const std::vector<unsigned char>& bytes) {
    if (bytes.size() < 2) return false;
    const unsigned word = (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
    return (bytes[0] & 0x8F) == 0x08 && word % 31 == 0;
}

class Inflation {
public:
    explicit Inflation(std::vector<unsigned char>& input) {
        stream_.next_in = input.data();
        stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), std::numeric_limits<uInt>::max()));
        rest_ = input.size() - stream_.avail_in;
        started_ = ::inflateInit(&stream_) == Z_OK;
    }
    Inflation(const Inflation&) = delete;
    Inflation& operator=(const Inflation&) = delete;
    ~Inflation() {
        if (started_) ::inflateEnd(&stream_);
    }
    bool started() const { return started_; }

    // Inflates into `out` until it is full or the stream ends. Z_OK (full), Z_STREAM_END, or a
    // failure: Z_BUF_ERROR when the input ended first (cut short), Z_DATA_ERROR and the like.
    int fill(unsigned char* out, std::size_t length, std::size_t& written) {
        written = 0;
        while (written < length) {
            if (stream_.avail_in == 0 && rest_ > 0) {
                const std::size_t more = std::min<std::size_t>(rest_, std::numeric_limits<uInt>::max());
                stream_.avail_in = static_cast<uInt>(more);
                rest_ -= more;
            }
            const std::size_t room = std::min<std::size_t>(length - written, std::numeric_limits<uInt>::max());
            stream_.next_out = out + written;
            stream_.avail_out = static_cast<uInt>(room);
            const int rc = ::inflate(&stream_, Z_NO_FLUSH);
            written += room - stream_.avail_out;
            if (rc == Z_STREAM_END) return Z_STREAM_END;
            if (rc == Z_BUF_ERROR || (rc == Z_OK && stream_.avail_in == 0 && rest_ == 0 && written < length))
                return Z_BUF_ERROR;  // no input left, and the stream has not ended
            if (rc != Z_OK) return rc;
        }
        return Z_OK;
    }
    const char* message() const { return stream_.msg != nullptr ? stream_.msg : "zlib error"; }

private:
    z_stream stream_{};
    std::size_t rest_ = 0;
    bool started_ = false;
};

int damaged(const git_oid* id, int rc, const Inflation& inflation) {
    if (rc == Z_BUF_ERROR) return fail(id, "its file is cut short");
    return fail(id, fmt::format("its compressed data is damaged ({})", inflation.message()));
}

// Reads the object `id`: its type and size, and with `data` its content (allocated for libgit2).
int read_loose(LooseReader& reader, const git_oid* id, git_object_t* type, std::size_t* size, void** data) {
    bool missing = false;
    int err = 0;
    std::vector<unsigned char> compressed = read_object_file(reader, id, missing, err);
    if (missing) return GIT_ENOTFOUND;
    if (err != 0) {
        git_error_set_str(GIT_ERROR_OS, fmt::format("failed to read a loose object: {}", std::strerror(err)).c_str());
        return GIT_ERROR;
    }
    if (!is_zlib_stream(compressed)) return GIT_PASSTHROUGH;
    Inflation inflation(compressed);
    if (!inflation.started()) return fail(id, "zlib could not start");

    // The header, "<type> <size>" and a NUL, then the content.
    unsigned char head[kHeaderLimit];
    std::size_t head_length = 0;
    const int head_rc = inflation.fill(head, sizeof head, head_length);
    if (head_rc != Z_OK && head_rc != Z_STREAM_END) return damaged(id, head_rc, inflation);
    const auto header = parse_loose_header(std::string_view(reinterpret_cast<const char*>(head), head_length));
    if (!header) return fail(id, "its header cannot be read");
    const std::uint64_t declared = header->size;
    if (declared >= std::numeric_limits<std::size_t>::max()) return fail(id, "it declares more than memory can hold");
    *type = header->type;
    *size = static_cast<std::size_t>(declared);
    if (data == nullptr) return 0;

    const std::size_t length = static_cast<std::size_t>(declared);
    auto* out = static_cast<unsigned char*>(git_odb_backend_data_alloc(&reader.parent, length + 1));
    if (out == nullptr) return fail(id, fmt::format("its {} bytes do not fit in memory", length));
    const auto drop = [&](int rc) {
        git_odb_backend_data_free(&reader.parent, out);
        return rc;
    };
    // What came with the header, never more than the object declares.
    const std::size_t first = head_length - header->length;
    if (first > length) return drop(fail(id, "it holds more than it declares"));
    std::memcpy(out, head + header->length, first);
    int rc = head_rc;
    if (first < length) {
        if (rc == Z_STREAM_END) return drop(fail(id, fmt::format("it ends after {} of the {} bytes it declares", first, length)));
        std::size_t written = 0;
        rc = inflation.fill(out + first, length - first, written);
        if (rc == Z_STREAM_END && first + written < length)
            return drop(fail(id, fmt::format("it ends after {} of the {} bytes it declares", first + written, length)));
        if (rc != Z_OK && rc != Z_STREAM_END) return drop(damaged(id, rc, inflation));
    }
    if (rc != Z_STREAM_END) {
        // The content is complete: the stream must end here.
        unsigned char extra = 0;
        std::size_t written = 0;
        rc = inflation.fill(&extra, 1, written);
        if (written != 0) return drop(fail(id, "it holds more than it declares"));
        if (rc != Z_STREAM_END) return drop(damaged(id, rc, inflation));
    }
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

void guard_loose_object_reads(git_repository* repository) {
    git_odb* odb = nullptr;
    if (repository == nullptr || git_repository_odb(&odb, repository) < 0) {
        git_error_clear();
        return;
    }
    auto* reader = new (std::nothrow) LooseReader{};
    if (reader == nullptr || git_odb_init_backend(&reader->parent, GIT_ODB_BACKEND_VERSION) < 0) {
        delete reader;
        git_odb_free(odb);
        git_error_clear();
        return;
    }
    reader->objects = std::string(git_repository_commondir(repository)) + "objects/";
    reader->parent.read = read_object;
    reader->parent.read_header = read_object_header;
    reader->parent.free = free_reader;
    if (git_odb_add_backend(odb, &reader->parent, kPriority) < 0) {
        delete reader;
        git_error_clear();
    }
    git_odb_free(odb);
}

}  // namespace git_logic::objects
