/*
 * Computes the blob id and the content that git would store for an open working-tree file. Reading
 * goes through stream_git_form, which passes the file piece by piece to a sink, through the
 * to-repository filters where some apply. The file is read from the given descriptor, while the
 * path only selects filters and names the file in errors. Each pass rewinds the descriptor first,
 * so callers must not rely on its offset.
 */
#include "git_logic/read_ops/worktree_content.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "shared_contracts/digest.hpp"

namespace git_logic::read_ops {
namespace {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

// The filtered output held in memory before a file's id is computed in two passes instead.
constexpr std::uint64_t kHashInMemoryLimit = 8ull << 20;

// Adapts a C++ sink to libgit2's stream interface. `base` has to stay the first member, because
// `write` casts the stream pointer back to this type.
struct SinkStream {
    git_writestream base;
    const std::function<bool(std::string_view)>* sink;
    std::exception_ptr failure;

    static int write(git_writestream* s, const char* buffer, size_t len) {
        auto* self = reinterpret_cast<SinkStream*>(s);
        try {
            return (*self->sink)(std::string_view(buffer, len)) ? 0 : GIT_EUSER;
        } catch (...) {
            // An exception must not travel through libgit2's C frames. It is kept here, the stream
            // is stopped with an error code, and stream_git_form throws it again.
            self->failure = std::current_exception();
            return GIT_EUSER;
        }
    }
    static int close(git_writestream*) { return 0; }
    // The object lives on the stack of stream_git_form, so there is nothing to free.
    static void free_stream(git_writestream*) {}
};

// Returns 0 at the end of the file, -1 on a read error and GIT_EUSER when the sink asks to stop;
// callers treat a negative value as failure.
int read_plain(int fd, const std::function<bool(std::string_view)>& sink) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return -1;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return GIT_EUSER;
    }
}

ObjectId finish_id(shared_contracts::Sha1& sha) {
    const auto digest = sha.finish();
    ObjectId::Bytes bytes{};
    std::copy(digest.begin(), digest.end(), bytes.begin());
    return ObjectId(bytes);
}

// Git hashes a header before the content, so the size must be known first. Six bytes of content
// start with "blob 6" and a zero byte.
shared_contracts::Sha1 start_blob(std::uint64_t size) {
    shared_contracts::Sha1 sha;
    sha.update(fmt::format("blob {}", size));
    // The length is given explicitly because a string view made from "\0" alone would be empty.
    sha.update(std::string_view("\0", 1));
    return sha;
}

BackendError read_failure(std::string_view path) {
    return BackendError::generic(fmt::format("Failed to read '{}' from the working directory", path));
}

}  // namespace

// A null handle in a successful result means that no filter applies to the path, so callers must
// test both the result and the handle.
Result<FilterListHandle> load_clean_filters(git_repository* repository, std::string_view path) {
    const std::string path_text(path);
    git_filter_list* raw = nullptr;
    if (const int rc = git_filter_list_load(&raw, repository, nullptr, path_text.c_str(), GIT_FILTER_TO_ODB,
                                            GIT_FILTER_DEFAULT);
        rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    return FilterListHandle(raw);
}

int stream_git_form(git_filter_list* filters, int fd, const std::function<bool(std::string_view)>& sink) {
    if (filters == nullptr) return read_plain(fd, sink);
    if (::lseek(fd, 0, SEEK_SET) < 0) return -1;
    SinkStream target{};
    target.base.write = &SinkStream::write;
    target.base.close = &SinkStream::close;
    target.base.free = &SinkStream::free_stream;
    target.sink = &sink;
    // libgit2 streams a file through its filters only by name: the descriptor's own entry under
    // /proc reopens exactly the file this descriptor holds, never what a path names now.
    const std::string by_descriptor = fmt::format("/proc/self/fd/{}", fd);
    const int rc = git_filter_list_stream_file(filters, nullptr, by_descriptor.c_str(), &target.base);
    // Comes before the return code is used, since an exception in the sink would otherwise look
    // like an ordinary stop.
    if (target.failure) std::rethrow_exception(target.failure);
    return rc;
}

ObjectId blob_id_of(std::string_view content) {
    auto sha = start_blob(content.size());
    sha.update(content);
    return finish_id(sha);
}

Result<ObjectId> worktree_file_blob_id(git_repository* repository, int fd, std::string_view path) {
    auto filters = load_clean_filters(repository, path);
    if (!filters) return std::unexpected(std::move(filters.error()));
    if (!*filters) {
        // Stored as is: the size heads the object, so the content streams straight through.
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(read_failure(path));
        const auto size = static_cast<std::uint64_t>(st.st_size);
        auto sha = start_blob(size);
        std::uint64_t seen = 0;
        const int rc = read_plain(fd, [&](std::string_view piece) {
            // The header with the old size is already hashed, so a file that grows or shrinks
            // during the read must fail rather than yield an id that fits no content. Growth stops
            // the read here; shrinking is caught by the comparison after it.
            seen += piece.size();
            if (seen > size) return false;
            sha.update(piece);
            return true;
        });
        if (rc < 0 || seen != size) return std::unexpected(read_failure(path));
        return finish_id(sha);
    }

    // Filtered: the size of the Git form is known only at its end. Small outputs are kept and
    // hashed at once; larger ones are measured in a first pass and hashed in a second.
    std::string kept;
    std::uint64_t total = 0;
    bool overflowed = false;
    int rc = stream_git_form(filters->get(), fd, [&](std::string_view piece) {
        total += piece.size();
        if (!overflowed && total <= kHashInMemoryLimit) {
            kept.append(piece);
        } else if (!overflowed) {
            overflowed = true;
            // Swapping with an empty string gives the memory back, which clear() need not do. The
            // pass carries on to the end, because `total` must cover the whole output.
            std::string().swap(kept);
        }
        return true;
    });
    if (rc < 0) {
        git_error_clear();
        return std::unexpected(read_failure(path));
    }
    if (!overflowed) return blob_id_of(kept);

    auto sha = start_blob(total);
    std::uint64_t seen = 0;
    // The second pass must produce as many bytes as the first one measured, since `total` is
    // already in the hashed header. A different length is reported as a read failure.
    rc = stream_git_form(filters->get(), fd, [&](std::string_view piece) {
        seen += piece.size();
        if (seen > total) return false;
        sha.update(piece);
        return true;
    });
    if (rc < 0 || seen != total) {
        git_error_clear();
        return std::unexpected(read_failure(path));
    }
    return finish_id(sha);
}

// There are three outcomes: an error, an empty optional when the Git form exceeds `limit`, or the
// content. Exactly `limit` bytes still fit.
Result<std::optional<std::string>> read_git_form(git_repository* repository, int fd, std::string_view path,
                                                 std::uint64_t limit) {
    auto filters = load_clean_filters(repository, path);
    if (!filters) return std::unexpected(std::move(filters.error()));
    std::string content;
    bool too_large = false;
    struct stat st {};
    // Only a hint for the reservation. Filters can change the length, so the limit is enforced on
    // their output and not on the file size.
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= limit)
        content.reserve(static_cast<std::size_t>(st.st_size));
    const int rc = stream_git_form(filters->get(), fd, [&](std::string_view piece) {
        if (content.size() + piece.size() > limit) {
            too_large = true;
            return false;
        }
        content.append(piece);
        return true;
    });
    // Tested before `rc`, because stopping the stream at the limit also makes `rc` negative and
    // would pass for a read failure.
    if (too_large) {
        git_error_clear();
        return std::optional<std::string>();
    }
    if (rc < 0) {
        git_error_clear();
        return std::unexpected(read_failure(path));
    }
    return std::optional<std::string>(std::move(content));
}

}  // namespace git_logic::read_ops
