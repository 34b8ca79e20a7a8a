#include "git_logic/filters/checkin_attributes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "git_logic/rules/attributes_stand_in.hpp"
#include "git_logic/rules/attributes_text.hpp"
#include "git_logic/filters/filter_processes.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/filters/checkout_attributes.hpp"
#include "git_logic/safe_paths/beneath.hpp"

namespace git_logic::filters {

using rules::AttributesStandIn;
using rules::bounded_attributes_blob;
using rules::read_attributes_beneath;
using rules::read_attributes_blob;

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

constexpr std::string_view kAttributesFile = ".gitattributes";

BackendError git_failure(int rc, std::string_view path) {
    return shared_contracts::git_error_with_context(
        rc, fmt::format("Failed to create blob from working directory file '{}'", path));
}

// Passes writes on to a blob stream and leaves closing to its commit.
struct ForwardStream {
    git_writestream base;
    git_writestream* blob;
    static int write(git_writestream* s, const char* buffer, size_t len) {
        auto* self = reinterpret_cast<ForwardStream*>(s);
        return self->blob->write(self->blob, buffer, len);
    }
    static int close(git_writestream*) { return 0; }
    static void free_stream(git_writestream*) {}
};

}  // namespace

struct CheckinAttributes::State {
    git_repository* repository = nullptr;
    std::set<std::string, std::less<>> removed;
    IndexLookup index;  // empty: the repository's own index, read when first needed
    // A handle on the Git directory without a working tree, whose index holds the attributes
    // files chosen for the paths looked at so far (content read from the working tree kept in
    // memory) and the last path's own entry: libgit2 reads those and nothing else.
    std::optional<AttributesStandIn> stand_in;
    std::unique_ptr<filters::FilterStandIn> runs_as;
    repository::IndexHandle own_index;  // the repository's, behind the default lookup
    std::optional<safe_paths::UniqueFd> root;
    std::set<std::string, std::less<>> looked_up;
    std::optional<std::string> own_entry;  // the path whose own entry the stand-in holds

    Result<void> open() {
        auto opened_stand_in = AttributesStandIn::open(repository);
        if (!opened_stand_in) return std::unexpected(std::move(opened_stand_in.error()));
        stand_in.emplace(std::move(*opened_stand_in));
        git_repository* raw = stand_in->get();
        runs_as = std::make_unique<filters::FilterStandIn>(raw, repository);
        if (!index) {
            git_index* real = nullptr;
            if (git_repository_index(&real, repository) == 0) own_index.reset(real);
            else git_error_clear();
            index = [this](std::string_view path) -> std::optional<IndexedBlob> {
                if (!own_index) return std::nullopt;
                const std::string text(path);
                const git_index_entry* entry = git_index_get_bypath(own_index.get(), text.c_str(), 0);
                if (entry == nullptr) return std::nullopt;
                return IndexedBlob{entry->id, entry->mode};
            };
        }
        auto opened = safe_paths::open_worktree_root(repository);
        root = opened ? std::move(*opened) : safe_paths::UniqueFd();
        return {};
    }

    // The attributes file `file` as git add reads it, put in the stand-in's index.
    Result<void> add(const std::string& file) {
        std::optional<std::string> text;
        // Anything but a regular file standing there (a link among them) is not read: git's
        // open fails, and it reads the index's; so it does where the file is too large.
        if (*root) text = read_attributes_beneath(root->get(), file);
        const std::optional<IndexedBlob> entry = removed.contains(file) ? std::nullopt : index(file);
        if (!text && entry) text = read_attributes_blob(repository, entry->id, file);
        if (!text) return {};
        // The rules handed on hold no CR. Where the file itself is added, libgit2 tells whether
        // the index's version holds one (core.autocrlf then leaves its line endings alone) from
        // this same entry: the real index entry decides, as in git, so a CR stands in a comment
        // where it holds one.
        if (entry && blob_holds_cr(entry->id, file)) text->append("#\r\n");
        return stand_in->put(file, *text);
    }

    // Whether the index's version of the attributes file `file` holds a CR; one too large to
    // read as attributes is not read for this either.
    bool blob_holds_cr(const git_oid& id, std::string_view file) const {
        const repository::BlobHandle blob = bounded_attributes_blob(repository, id, file, false);
        if (!blob) return false;
        const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                     static_cast<std::size_t>(git_blob_rawsize(blob.get())));
        return bytes.find('\r') != std::string_view::npos;
    }

    Result<void> ready_for(std::string_view path) {
        if (!stand_in)
            if (auto opened = open(); !opened) return opened;
        if (auto own = hold_own_entry(path); !own) return own;
        return add_files_for(path);
    }

    // The stand-in holds the index's entry of `path` alone among the paths looked at: every
    // earlier one is taken out again, so its index stays as small as the attributes files.
    Result<void> hold_own_entry(std::string_view path) {
        // An attributes file's own place holds the version chosen for the attributes.
        if (is_attributes_file(path)) return {};
        if (own_entry && *own_entry != path) {
            if (git_index_remove(stand_in->index(), own_entry->c_str(), 0) < 0) git_error_clear();
            own_entry.reset();
        }
        if (own_entry) return {};
        const auto entry = index(path);
        if (!entry) return {};
        own_entry.emplace(path);
        return stand_in->add(*own_entry, entry->id, entry->mode);
    }

    int load(git_filter_list** out, std::string_view path, std::uint32_t flags) const {
        const std::string path_text(path);
        return git_filter_list_load(out, stand_in->get(), nullptr, path_text.c_str(), GIT_FILTER_TO_ODB, flags);
    }

    Result<void> add_files_for(std::string_view path) {
        std::size_t slash = 0;
        std::string folder;
        while (true) {
            const std::string file = folder.empty() ? std::string(kAttributesFile) : folder + "/" + std::string(kAttributesFile);
            if (looked_up.insert(file).second)
                if (auto added = add(file); !added) return added;
            slash = path.find('/', folder.empty() ? 0 : folder.size() + 1);
            if (slash == std::string_view::npos) return {};
            folder = std::string(path.substr(0, slash));
        }
    }
};

CheckinAttributes::CheckinAttributes(git_repository* repository, std::set<std::string, std::less<>> removed)
    : state_(std::make_unique<State>()) {
    state_->repository = repository;
    state_->removed = std::move(removed);
}
CheckinAttributes::CheckinAttributes(git_repository* repository, IndexLookup index)
    : state_(std::make_unique<State>()) {
    state_->repository = repository;
    state_->index = std::move(index);
}
CheckinAttributes::CheckinAttributes(CheckinAttributes&&) noexcept = default;
CheckinAttributes& CheckinAttributes::operator=(CheckinAttributes&&) noexcept = default;
CheckinAttributes::~CheckinAttributes() = default;

Result<filters::FilterListHandle> CheckinAttributes::clean_filters(std::string_view path, std::uint32_t flags) {
    if (auto ready = state_->ready_for(path); !ready) return std::unexpected(std::move(ready.error()));
    git_filter_list* raw = nullptr;
    if (const int rc = state_->load(&raw, path, flags); rc < 0) return std::unexpected(BackendError::from_git_error(rc));
    return filters::FilterListHandle(raw);
}

Result<git_oid> CheckinAttributes::store(std::string_view path, int fd) {
    State& s = *state_;
    if (auto ready = s.ready_for(path); !ready) return std::unexpected(std::move(ready.error()));
    git_filter_list* raw_filters = nullptr;
    if (const int rc = s.load(&raw_filters, path, GIT_FILTER_DEFAULT); rc < 0)
        return std::unexpected(git_failure(rc, path));
    const filters::FilterListHandle filters(raw_filters);

    // No hint path: the blob stream itself converts nothing.
    git_writestream* blob = nullptr;
    if (const int rc = git_blob_create_from_stream(&blob, s.repository, nullptr); rc < 0)
        return std::unexpected(git_failure(rc, path));
    int rc = 0;
    if (filters) {
        ForwardStream forward{{&ForwardStream::write, &ForwardStream::close, &ForwardStream::free_stream}, blob};
        // libgit2 streams a file through its filters only by name: the descriptor's own entry
        // under /proc reopens exactly the file this descriptor holds.
        const std::string by_descriptor = fmt::format("/proc/self/fd/{}", fd);
        rc = git_filter_list_stream_file(filters.get(), nullptr, by_descriptor.c_str(), &forward.base);
    } else {
        std::string buffer(64 * 1024, '\0');
        while (rc == 0) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                blob->free(blob);
                return std::unexpected(BackendError::generic(
                    fmt::format("Failed to create blob from working directory file '{}': {}", path, std::strerror(errno))));
            }
            if (n == 0) break;
            rc = blob->write(blob, buffer.data(), static_cast<std::size_t>(n));
        }
    }
    if (rc < 0) {
        blob->free(blob);
        return std::unexpected(git_failure(rc, path));
    }
    git_oid id;
    if (const int committed = git_blob_create_from_stream_commit(&id, blob); committed < 0)
        return std::unexpected(git_failure(committed, path));
    return id;
}

git_repository* CheckinAttributes::repository() const { return state_->repository; }

std::optional<std::string> CheckinAttributes::attribute(std::string_view path, const char* name) {
    State& s = *state_;
    if (!s.ready_for(path)) return std::nullopt;
    const std::string path_text(path);
    const char* value = nullptr;
    if (git_attr_get(&value, s.stand_in->get(), GIT_ATTR_CHECK_INDEX_ONLY, path_text.c_str(), name) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    if (value == nullptr || GIT_ATTR_IS_UNSPECIFIED(value) || GIT_ATTR_IS_FALSE(value)) return std::nullopt;
    return std::string(GIT_ATTR_IS_TRUE(value) ? "true" : value);
}

bool linked_attributes_reach(git_repository* repository, std::string_view path) {
    if (git_repository_workdir(repository) == nullptr) return false;
    auto root = safe_paths::open_worktree_root(repository);
    if (!root) return false;
    std::string folder;
    while (true) {
        const std::string file = folder.empty() ? std::string(kAttributesFile) : folder + "/" + std::string(kAttributesFile);
        if (const auto st = safe_paths::lstat_beneath(root->get(), file); st && !S_ISREG(st->st_mode)) return true;
        const std::size_t slash = path.find('/', folder.empty() ? 0 : folder.size() + 1);
        if (slash == std::string_view::npos) return false;
        folder = std::string(path.substr(0, slash));
    }
}

std::optional<std::string> checkin_attribute(git_repository* repository, std::string_view path, const char* name) {
    return CheckinAttributes(repository).attribute(path, name);
}

}  // namespace git_logic::filters
