// Loading and saving the commit graph's cache file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "git_logic/graph_cache/graph_cache_log.hpp"
#include "git_logic/graph_cache/graph_cache_file.hpp"
#include "git_logic/repository/duration_format.hpp"
#include "shared_contracts/unique_fd.hpp"

namespace git_logic::graph_cache {

namespace {

using Clock = std::chrono::steady_clock;
using shared_contracts::UniqueFd;

std::string elapsed_since(Clock::time_point start) {
    return repository::format_duration_debug(Clock::now() - start);
}

void complain(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Call this right after the failing call, before another one can overwrite errno.
std::error_code last_errno() { return {errno, std::generic_category()}; }

// The whole file, mapped read-only (read into memory where it cannot be mapped). The graph keeps
// the mapping as its loaded tables; saves never write into the file (they write a new one and
// rename it over this one), so the mapped bytes stay as they were.
class FileBytes {
public:
    // Tries a mapping first, and reads to the end of the file when it is not a regular file,
    // reports size 0 (mmap refuses a zero length) or cannot be mapped. The descriptor closes on
    // return, which leaves a mapping valid.
    static std::expected<FileBytes, std::error_code> open(const std::string& path) {
        const UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!opened) return std::unexpected(last_errno());
        const int fd = opened.get();
        FileBytes file;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            const auto size = static_cast<std::size_t>(st.st_size);
            void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (mapped != MAP_FAILED) {
                file.mapped_ = mapped;
                file.size_ = size;
                return file;
            }
        }
        char buffer[1 << 16];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0) {
                // A signal interrupted the read before any data arrived; this is no failure, so it
                // is tried again.
                if (errno == EINTR) continue;
                return std::unexpected(last_errno());
            }
            if (got == 0) break;
            file.read_.append(buffer, static_cast<std::size_t>(got));
        }
        return file;
    }
    FileBytes() = default;
    // Clearing the source's pointer leaves one owner, so the region is unmapped once.
    FileBytes(FileBytes&& other) noexcept
        : mapped_(std::exchange(other.mapped_, nullptr)), size_(std::exchange(other.size_, 0)),
          read_(std::move(other.read_)) {}
    FileBytes& operator=(FileBytes&&) = delete;
    ~FileBytes() {
        if (mapped_) ::munmap(mapped_, size_);
    }
    // The view is tied to this object: text held in `read_` may move with it, so take the view
    // only once the object is in its final place.
    std::string_view bytes() const {
        return mapped_ ? std::string_view(static_cast<const char*>(mapped_), size_) : std::string_view(read_);
    }

private:
    void* mapped_ = nullptr;
    std::size_t size_ = 0;
    std::string read_;
};

// An empty error code means success. A failure can leave a partial file at `path`, which is why
// save_to_file passes a temporary name.
std::error_code write_whole_file(const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return last_errno();
    if (const int err = shared_contracts::write_all(fd.get(), bytes); err != 0) return std::error_code(err, std::generic_category());
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor could not return that error.
    if (const int err = fd.close(); err != 0) return std::error_code(err, std::generic_category());
    return {};
}

}  // namespace

// A failure to load yields an empty graph, never an error to the caller. A file that stat cannot
// find is passed over silently; one that cannot be read or decoded is reported on stderr.
AccelerationStructure AccelerationStructure::load_from_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return AccelerationStructure();
    const auto start = Clock::now();
    auto opened = FileBytes::open(path);
    if (!opened) {
        complain("Failed to read commit graph cache file: " + shared_contracts::io_error_text(opened.error()));
        return AccelerationStructure();
    }
    // Moved into its shared place before bytes() is called. The pointer also goes to the decoder
    // as owner: a graph used in place keeps the file's bytes alive, while after copying or a
    // failure they are released on return.
    const auto file = std::make_shared<const FileBytes>(std::move(*opened));
    auto& log = acceleration_logger();
    log.debug("[Performance] Read file into memory in {}", elapsed_since(start));
    const auto validated = Clock::now();
    auto graph = decode_graph_cache(file->bytes(), file);
    if (!graph) {
        complain(graph.error());
        return AccelerationStructure();
    }
    log.debug("[Performance] Validated cache integrity in {}", elapsed_since(validated));
    log.debug("[Performance] Loaded and parsed binary cache in {}", elapsed_since(start));
    return std::move(*graph);
}

// Takes no lock itself, so the graph must not change during the call: the encoder sizes its buffer
// from the counts and then walks the nodes.
std::error_code AccelerationStructure::save_to_file(const std::string& path) const {
    // Only the cache's own folder is made, inside the Git directory: when that directory is gone
    // (the repository was deleted while open) nothing is saved and nothing above it re-created.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty() && ::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return last_errno();
    // In the same folder as the target, so the rename stays within one file system.
    const std::string temporary = path + ".tmp";
    const auto start = Clock::now();
    if (auto written = write_whole_file(temporary, encode_graph_cache(*this))) return written;
    acceleration_logger().debug("[Performance] Saved binary cache in {}", elapsed_since(start));
    // Reached only once the temporary file is completely written and closed, so an earlier failure
    // leaves the previous cache in place.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return last_errno();
    return {};
}

}  // namespace git_logic::graph_cache
