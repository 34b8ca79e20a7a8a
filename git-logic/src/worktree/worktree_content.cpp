#include "git_logic/worktree/worktree_content.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <git2/sys/filter.h>

#include <fmt/format.h>

#include "git_logic/filters/filter_output.hpp"
#include "git_logic/filters/filter_processes.hpp"
#include "shared_contracts/digest.hpp"

namespace git_logic::worktree {
namespace {

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;


struct SinkStream {
    git_writestream base;
    const std::function<bool(std::string_view)>* sink;
    std::exception_ptr failure;

    static int write(git_writestream* s, const char* buffer, size_t len) {
        auto* self = reinterpret_cast<SinkStream*>(s);
        try {
            return (*self->sink)(std::string_view(buffer, len)) ? 0 : GIT_EUSER;
        } catch (...) {
            self->failure = std::current_exception();
            return GIT_EUSER;
        }
    }
    static int close(git_writestream*) { return 0; }
    static void free_stream(git_writestream*) {}
};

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

shared_contracts::Sha1 start_blob(std::uint64_t size) {
    shared_contracts::Sha1 sha;
    sha.update(fmt::format("blob {}", size));
    sha.update(std::string_view("\0", 1));
    return sha;
}

BackendError read_failure(std::string_view path) {
    return BackendError::generic(fmt::format("Failed to read '{}' from the working directory", path));
}

// A failed conversion: a filter driver's own refusal (a required clean command that failed)
// in its words, anything else as a failed read.
BackendError conversion_failure(std::string_view path) {
    const git_error* last = git_error_last();
    BackendError error = last != nullptr && last->klass == GIT_ERROR_FILTER && last->message != nullptr
                             ? BackendError::generic(last->message)
                             : read_failure(path);
    git_error_clear();
    return error;
}

// Above this size a file is never handed to a filter that holds all of it in memory (libgit2's
// ident filter, or line endings together with another filter): its id is not computed.
constexpr std::uint64_t kBufferedFilterLimit = 256ull << 20;

// What libgit2's line-ending filter counts over a whole file before it converts anything
// (git_str_gather_text_stats), gathered piece by piece: one byte is held back, since a CR counts
// as a CRLF only before an LF, and a final end-of-file character (Ctrl-Z) is not counted at all.
class TextStats {
public:
    void add(std::string_view piece) {
        for (const char ch : piece) {
            const auto c = static_cast<unsigned char>(ch);
            if (held_) count(*held_, c);
            held_ = c;
        }
    }
    void finish() {
        if (held_ && *held_ != '\032') count(*held_, -1);
        held_.reset();
    }
    std::uint64_t crlf() const { return crlf_; }
    // The filter's test for content it leaves alone under core.autocrlf or text=auto.
    bool looks_binary() const { return cr_ != crlf_ || nul_ > 0 || (printable_ >> 7) < nonprintable_; }

private:
    void count(unsigned char c, int next) {
        if (c > 0x1F && c != 0x7F) {
            ++printable_;
            return;
        }
        switch (c) {
            case '\0': ++nul_; ++nonprintable_; break;
            case '\n': break;
            case '\r':
                ++cr_;
                if (next == '\n') ++crlf_;
                break;
            case '\t': case '\f': case '\v': case '\b': case 0x1b: ++printable_; break;
            default: ++nonprintable_; break;
        }
    }
    std::optional<unsigned char> held_;
    std::uint64_t nul_ = 0, cr_ = 0, crlf_ = 0, printable_ = 0, nonprintable_ = 0;
};

// Whether the filters turn CRLF into LF in content of that look: asked of a three-byte sample
// that looks the same to the filter (text, or binary), so that the attributes, the settings and
// the line endings the index already holds for the path decide as they would for the file.
Result<bool> converts_crlf(git_filter_list* filters, bool binary_looking, std::string_view path) {
    const std::string_view sample = binary_looking ? std::string_view("\0\r\n", 3) : std::string_view("a\r\n");
    git_buf out = GIT_BUF_INIT;
    const int rc = git_filter_list_apply_to_buffer(&out, filters, sample.data(), sample.size());
    const bool converted = rc == 0 && std::string_view(out.ptr, out.size) != sample;
    git_buf_dispose(&out);
    if (rc < 0) {
        git_error_clear();
        return std::unexpected(read_failure(path));
    }
    return converted;
}

// The id of a file whose only filter is the line-ending one, in two passes over the file with
// bounded memory (libgit2's filter would hold the file, and its converted copy, whole): the first
// counts what decides the conversion and the size it gives, the second converts and hashes.
Result<ObjectId> line_ending_blob_id(git_filter_list* filters, int fd, std::string_view path) {
    TextStats stats;
    std::uint64_t size = 0;
    if (read_plain(fd, [&](std::string_view piece) {
            stats.add(piece);
            size += piece.size();
            return true;
        }) < 0)
        return std::unexpected(read_failure(path));
    stats.finish();
    bool convert = false;
    if (stats.crlf() != 0) {
        auto converts = converts_crlf(filters, stats.looks_binary(), path);
        if (!converts) return std::unexpected(std::move(converts.error()));
        convert = *converts;
    }
    const std::uint64_t total = convert ? size - stats.crlf() : size;
    auto sha = start_blob(total);
    std::uint64_t seen = 0, consumed = 0;
    bool held_cr = false;  // a CR at the end of the last piece, dropped if an LF follows
    std::string out;
    const auto emit = [&](std::string_view bytes) {
        seen += bytes.size();
        if (seen <= total) sha.update(bytes);
    };
    const int rc = read_plain(fd, [&](std::string_view piece) {
        consumed += piece.size();
        if (consumed > size) return false;
        if (!convert) {
            emit(piece);
            return true;
        }
        out.clear();
        for (std::size_t i = 0; i < piece.size(); ++i) {
            if (held_cr) {
                held_cr = false;
                if (piece[i] != '\n') out.push_back('\r');
            }
            if (piece[i] == '\r')
                held_cr = true;
            else
                out.push_back(piece[i]);
        }
        emit(out);
        return true;
    });
    if (held_cr) emit("\r");
    if (rc < 0 || consumed != size || seen != total) return std::unexpected(read_failure(path));
    return finish_id(sha);
}

}  // namespace

bool filters_buffer_whole_file(git_filter_list* filters) {
    return git_filter_list_contains(filters, "crlf") || git_filter_list_contains(filters, "ident");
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
    if (target.failure) std::rethrow_exception(target.failure);
    return rc;
}

ObjectId blob_id_of(std::string_view content) {
    auto sha = start_blob(content.size());
    sha.update(content);
    return finish_id(sha);
}

Result<ObjectId> worktree_file_blob_id(filters::CheckinAttributes& attributes, int fd, std::string_view path) {
    // Nothing is stored, so core.safecrlf has nothing to refuse (git checks it only when storing).
    auto filters = attributes.clean_filters(path, GIT_FILTER_ALLOW_UNSAFE);
    if (!filters) return std::unexpected(std::move(filters.error()));
    if (!*filters) {
        // Stored as is: the size heads the object, so the content streams straight through.
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(read_failure(path));
        const auto size = static_cast<std::uint64_t>(st.st_size);
        auto sha = start_blob(size);
        std::uint64_t seen = 0;
        const int rc = read_plain(fd, [&](std::string_view piece) {
            seen += piece.size();
            if (seen > size) return false;
            sha.update(piece);
            return true;
        });
        if (rc < 0 || seen != size) return std::unexpected(read_failure(path));
        return finish_id(sha);
    }

    if (git_filter_list_length(filters->get()) == 1 && git_filter_list_contains(filters->get(), "crlf"))
        return line_ending_blob_id(filters->get(), fd, path);
    if (filters_buffer_whole_file(filters->get())) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kBufferedFilterLimit)
            return std::unexpected(read_failure(path));
    }

    // Filtered: the size of the Git form is known only at its end, so it is kept (in memory while
    // it is small, else in a temporary file of the Git directory) and hashed once it is whole:
    // the filters run once.
    filters::FilterOutput kept(
        filters::FilterOutputPlace{filters::filter_spill_folder(attributes.repository()), UINT64_MAX});
    const int rc = stream_git_form(filters->get(), fd, [&](std::string_view piece) { return kept.append(piece); });
    if (kept.refusal() != filters::FilterOutput::Refusal::None) {
        git_error_clear();
        return std::unexpected(BackendError::generic(kept.refusal_text("the conversion", path)));
    }
    if (rc < 0) {
        git_error_clear();
        return std::unexpected(read_failure(path));
    }
    auto sha = start_blob(kept.size());
    if (!kept.each_piece([&](std::string_view piece) {
            sha.update(piece);
            return true;
        }))
        return std::unexpected(read_failure(path));
    return finish_id(sha);
}

Result<std::optional<std::string>> read_git_form(filters::CheckinAttributes& attributes, int fd, std::string_view path,
                                                 std::uint64_t limit) {
    auto filters = attributes.clean_filters(path);
    if (!filters) return std::unexpected(std::move(filters.error()));
    std::string content;
    bool too_large = false;
    struct stat st {};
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
    if (too_large) {
        git_error_clear();
        return std::optional<std::string>();
    }
    if (rc < 0) return std::unexpected(conversion_failure(path));
    return std::optional<std::string>(std::move(content));
}

}  // namespace git_logic::worktree
