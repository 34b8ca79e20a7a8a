/*
 * Gathers git objects in memory while they are written through a second handle on the same
 * repository, and puts them on disk as loose objects when flushed. begin() opens that handle and
 * gives it an object database with two backends: one that takes writes into memory, and one that
 * reads through to the original repository's database. Callers write through the handle from
 * repository() and then call flush(); a batch destroyed before that drops what it still holds.
 * libgit2 reaches the backends through function pointers and frees them with the object database,
 * so State keeps a plain pointer to the memory one.
 */
#include "git_logic/commits/object_batch.hpp"

#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "git_logic/oid_set.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/objects/object_readers.hpp"

namespace git_logic::commits {

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

BackendError failure(std::string_view context, int rc) {
    return shared_contracts::with_context(context, shared_contracts::git_error_to_string(rc));
}

// The batch's own objects. Writes land here; reads of them are answered from here.
struct MemoryBackend {
    git_odb_backend parent;  // first member: libgit2 hands back this address
    struct Stored {
        git_object_t type;
        std::string data;
    };
    OidMap<Stored> objects;
    // Holds each id once, at the place of its first write. flush() follows this order, so an
    // object written before the tree or commit that names it also reaches the disk first.
    std::vector<git_oid> order;  // as written

    static MemoryBackend* of(git_odb_backend* b) { return reinterpret_cast<MemoryBackend*>(b); }
    const Stored* find(const git_oid* id) const {
        auto it = objects.find(*id);
        return it == objects.end() ? nullptr : &it->second;
    }
};

// Returns a copy from the backend allocator, because libgit2 takes over and frees the buffer a
// read gives it, while the stored string must stay for later reads.
int memory_read(void** out, size_t* len, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    const auto* stored = MemoryBackend::of(backend)->find(id);
    if (stored == nullptr) return GIT_ENOTFOUND;
    void* copy = git_odb_backend_data_alloc(backend, stored->data.size());
    // A null buffer is a failed allocation only when there are bytes to hold; an empty object may
    // come without one.
    if (copy == nullptr && !stored->data.empty()) return -1;
    if (!stored->data.empty()) std::memcpy(copy, stored->data.data(), stored->data.size());
    *out = copy;
    *len = stored->data.size();
    *type = stored->type;
    return 0;
}

int memory_read_header(size_t* len, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    const auto* stored = MemoryBackend::of(backend)->find(id);
    if (stored == nullptr) return GIT_ENOTFOUND;
    *len = stored->data.size();
    *type = stored->type;
    return 0;
}

int memory_exists(git_odb_backend* backend, const git_oid* id) { return MemoryBackend::of(backend)->find(id) != nullptr; }

int memory_write(git_odb_backend* backend, const git_oid* id, const void* data, size_t len, git_object_t type) {
    try {
        auto* self = MemoryBackend::of(backend);
        auto [it, added] = self->objects.try_emplace(*id, MemoryBackend::Stored{type, {}});
        // An id is derived from the content, so a second write of the same object changes nothing,
        // adds no second place in the order and still reports success.
        if (added) {
            it->second.data.assign(static_cast<const char*>(data), len);
            self->order.push_back(*id);
        }
        return 0;
    } catch (...) {
        // An exception must not unwind through libgit2's C code, so it becomes an error code here.
        return -1;
    }
}

void memory_free(git_odb_backend* backend) { delete MemoryBackend::of(backend); }

// The repository's own objects, read through its object database. Looks for a missing object
// do not rescan the pack folder: the batch writes many objects nobody has, and the rescan that
// follows every miss would be most of a replay's time.
struct RepositoryBackend {
    git_odb_backend parent;
    git_odb* odb = nullptr;  // the repository's, referenced

    static RepositoryBackend* of(git_odb_backend* b) { return reinterpret_cast<RepositoryBackend*>(b); }
};

// Hands an object read from the repository to libgit2 as this backend's own buffer.
int hand_over(git_odb_object* object, git_odb_backend* backend, void** out, size_t* len, git_object_t* type) {
    // Takes over the object: both the failing and the successful path free it, so a caller must
    // not touch it after this call.
    const size_t size = git_odb_object_size(object);
    void* copy = git_odb_backend_data_alloc(backend, size);
    if (copy == nullptr && size != 0) {
        git_odb_object_free(object);
        return -1;
    }
    if (size != 0) std::memcpy(copy, git_odb_object_data(object), size);
    *out = copy;
    *len = size;
    *type = git_odb_object_type(object);
    git_odb_object_free(object);
    return 0;
}

int repository_read(void** out, size_t* len, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    // git_odb_read refreshes the database and tries again when it misses. Checking first without a
    // refresh lets an unknown id return early.
    if (!git_odb_exists_ext(RepositoryBackend::of(backend)->odb, id, GIT_ODB_LOOKUP_NO_REFRESH)) return GIT_ENOTFOUND;
    git_odb_object* object = nullptr;
    if (const int rc = git_odb_read(&object, RepositoryBackend::of(backend)->odb, id); rc < 0) return rc;
    return hand_over(object, backend, out, len, type);
}

int repository_read_header(size_t* len, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    if (!git_odb_exists_ext(RepositoryBackend::of(backend)->odb, id, GIT_ODB_LOOKUP_NO_REFRESH)) return GIT_ENOTFOUND;
    return git_odb_read_header(len, type, RepositoryBackend::of(backend)->odb, id);
}

int repository_read_prefix(git_oid* out, void** data, size_t* len, git_object_t* type, git_odb_backend* backend,
                           const git_oid* prefix, size_t prefix_len) {
    git_odb_object* object = nullptr;
    // Prefix lookups go without the no-refresh check, so a miss here may rescan. Not-found and
    // ambiguous codes pass through to libgit2 unchanged.
    if (const int rc = git_odb_read_prefix(&object, RepositoryBackend::of(backend)->odb, prefix, prefix_len); rc < 0)
        return rc;
    // The caller knows just the abbreviation, so the full id goes back too. It is copied now
    // because hand_over frees the object that holds it.
    git_oid_cpy(out, git_odb_object_id(object));
    return hand_over(object, backend, data, len, type);
}

int repository_exists(git_odb_backend* backend, const git_oid* id) {
    return git_odb_exists_ext(RepositoryBackend::of(backend)->odb, id, GIT_ODB_LOOKUP_NO_REFRESH);
}

int repository_exists_prefix(git_oid* out, git_odb_backend* backend, const git_oid* prefix, size_t prefix_len) {
    return git_odb_exists_prefix(out, RepositoryBackend::of(backend)->odb, prefix, prefix_len);
}

void repository_free(git_odb_backend* backend) {
    auto* self = RepositoryBackend::of(backend);
    git_odb_free(self->odb);
    delete self;
}

// Above the repository's objects, so writes land in memory.
constexpr int kMemoryPriority = 2;
// libgit2 asks the backend with the higher number first, so a read tries memory (2) before the
// repository (1).
constexpr int kRepositoryPriority = 1;

}  // namespace

struct ObjectBatch::State {
    // Borrowed, and used again by flush(), so the caller's repository must stay open until the
    // last flush.
    git_repository* base = nullptr;
    repository::RepositoryHandle batch_repository;
    MemoryBackend* memory = nullptr;  // owned by the batch handle's object database
};

Result<ObjectBatch> ObjectBatch::begin(git_repository* repository) {
    auto state = std::make_unique<State>();
    state->base = repository;
    // The same repository opened again, with an object database of the batch's own, so the
    // memory never outlives the batch or catches another writer's objects.
    const char* where = git_repository_workdir(repository);
    // A bare repository has no working directory, so its git folder is opened instead.
    if (where == nullptr) where = git_repository_path(repository);
    git_repository* raw = nullptr;
    if (const int rc = objects::open_repository_with_readers(&raw, where); rc < 0)
        return std::unexpected(failure("Failed to open the repository for a batch of objects", rc));
    state->batch_repository.reset(raw);

    git_odb* raw_base_odb = nullptr;
    if (const int rc = git_repository_odb(&raw_base_odb, repository); rc < 0)
        return std::unexpected(failure("Failed to open the object database", rc));
    repository::OdbHandle base_odb(raw_base_odb);
    git_odb* raw_odb = nullptr;
    if (const int rc = git_odb_new(&raw_odb); rc < 0)
        return std::unexpected(failure("Failed to start an in-memory object store", rc));
    repository::OdbHandle odb(raw_odb);

    auto* on_disk = new RepositoryBackend{};
    // Sets the version and leaves the other function pointers null. libgit2 passes over a backend
    // that lacks the function for an operation, so without a write function this one stays
    // read-only.
    git_odb_init_backend(&on_disk->parent, GIT_ODB_BACKEND_VERSION);
    // The reference moves into the backend and repository_free gives it up, which keeps the
    // repository's database alive for as long as the batch reads from it.
    on_disk->odb = base_odb.release();
    on_disk->parent.read = repository_read;
    on_disk->parent.read_header = repository_read_header;
    on_disk->parent.read_prefix = repository_read_prefix;
    on_disk->parent.exists = repository_exists;
    on_disk->parent.exists_prefix = repository_exists_prefix;
    on_disk->parent.free = repository_free;
    // Once added, the backend belongs to the database, which calls its free function. It is freed
    // by hand only when adding it fails.
    if (const int rc = git_odb_add_backend(odb.get(), &on_disk->parent, kRepositoryPriority); rc < 0) {
        repository_free(&on_disk->parent);
        return std::unexpected(failure("Failed to start an in-memory object store", rc));
    }
    auto* memory = new MemoryBackend{};
    git_odb_init_backend(&memory->parent, GIT_ODB_BACKEND_VERSION);
    memory->parent.read = memory_read;
    memory->parent.read_header = memory_read_header;
    memory->parent.exists = memory_exists;
    memory->parent.write = memory_write;
    memory->parent.free = memory_free;
    if (const int rc = git_odb_add_backend(odb.get(), &memory->parent, kMemoryPriority); rc < 0) {
        memory_free(&memory->parent);
        return std::unexpected(failure("Failed to start an in-memory object store", rc));
    }
    state->memory = memory;
    // The repository takes its own reference, so the local handle can let go on return, and the
    // memory backend lives as long as batch_repository keeps this database.
    if (const int rc = git_repository_set_odb(state->batch_repository.get(), odb.get()); rc < 0)
        return std::unexpected(failure("Failed to start an in-memory object store", rc));
    return ObjectBatch(std::move(state));
}

ObjectBatch::ObjectBatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
ObjectBatch::ObjectBatch(ObjectBatch&&) noexcept = default;
ObjectBatch& ObjectBatch::operator=(ObjectBatch&&) noexcept = default;
// The destructor and the moves are defaulted here because unique_ptr needs the complete State to
// destroy it.
ObjectBatch::~ObjectBatch() = default;

// The handle belongs to the batch and closes with it. A moved-from batch has no state, so this
// must not be called on one.
git_repository* ObjectBatch::repository() const { return state_->batch_repository.get(); }

// Forgets the objects only after all of them were written: on an error the batch keeps everything,
// and another call starts again from the first. After a success the batch can take new objects,
// and reads of the flushed ones fall to the repository backend.
Result<void> ObjectBatch::flush() {
    auto& memory = *state_->memory;
    if (!memory.order.empty()) {
        // Loose objects, as git writes a commit's: the fastest compression, no pack to index.
        const std::string objects = std::string(git_repository_commondir(state_->base)) + "objects";
        git_odb_backend* loose = nullptr;
        if (const int rc = git_odb_backend_loose(&loose, objects.c_str(), Z_BEST_SPEED, 0, 0, 0); rc < 0)
            return std::unexpected(failure("Failed to write the new objects", rc));
        // This backend is never added to a database, so nothing else frees it. The guard does so
        // on each way out, a failed write included.
        struct LooseFree {
            git_odb_backend* b;
            ~LooseFree() { b->free(b); }
        } loose_guard{loose};
        for (const git_oid& id : memory.order) {
            // at() finds each id, because memory_write lists an id only after storing its object,
            // and the two containers are cleared together.
            const auto& stored = memory.objects.at(id);
            if (const int rc = loose->write(loose, &id, stored.data.data(), stored.data.size(), stored.type); rc < 0)
                return std::unexpected(failure("Failed to write the new objects", rc));
        }
    }
    memory.objects.clear();
    memory.order.clear();
    return {};
}

}  // namespace git_logic::commits
