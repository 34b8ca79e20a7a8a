// One objects folder's objects, for libgit2's object database: packs first, as git reads them,
// then loose objects. An object stored in a pack is read only once our checks passed: its index
// mapped and sound, its pack the one the index was made for, its chain of delta bases ending; an
// entry stored whole is then read here from the mapped pack (whole_entries.cpp), a delta by
// libgit2's reader of that one pack. An object whose copy is refused may still be read
// from another copy (another pack, a loose file), as git does; with no copy left, the refusal is
// the error. An index refused (whose ids cannot be trusted) refuses every lookup it might hold
// the answer to: one of an object found nowhere else, any short id. libgit2's own readers are
// never asked (object_readers.cpp keeps them for writing only), so what is refused here is never
// read by them.
#include <unistd.h>

#include <new>
#include <optional>
#include <string>

#include <git2/sys/odb_backend.h>

#include <fmt/format.h>

#include "delta_chains.hpp"
#include "git_logic/objects/loose_objects.hpp"
#include "object_backends.hpp"
#include "packs.hpp"
#include "whole_entries.hpp"

namespace git_logic::objects {

namespace {

struct ObjectStore {
    git_odb_backend parent;
    std::string objects;  // ending in '/'
    std::optional<PackSet> packs;
};

ObjectStore& store_of(git_odb_backend* backend) { return *reinterpret_cast<ObjectStore*>(backend); }

std::string hex_of(const git_oid& id, std::size_t length = GIT_OID_HEXSZ) {
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &id);
    return std::string(hex, length);
}

int fail(const std::string& message) {
    git_error_set_str(GIT_ERROR_ODB, message.c_str());
    return GIT_ERROR;
}

// Where the object is read from, in order, and why the copies passed over were refused.
struct Lookup {
    Pack* pack = nullptr;             // the first sound pack holding it
    const PackFile* file = nullptr;   // its file, and where the entry starts in it
    std::uint64_t offset = 0;
    std::optional<std::string> wrong;  // why a copy, or an index that may hold one, is refused
    bool index_refused = false;        // the refusal is of an index, which may or may not hold it
};

Lookup find_in_packs(ObjectStore& store, const git_oid& id) {
    Lookup found;
    for (const auto& pack : store.packs->packs()) {
        const auto index = pack->index();
        if (!index) {
            if (!found.wrong) {
                found.wrong = index.error().why;
                found.index_refused = true;
            }
            continue;
        }
        const auto position = (*index)->position_of(id);
        if (!position) continue;
        const PackFile* opened = nullptr;
        auto why = [&]() -> std::optional<std::string> {
            const auto file = pack->file();
            if (!file) return file.error().why;
            opened = *file;
            return check_delta_chain(*pack, **index, **file, *position);
        }();
        if (!why) {
            // The chain check read the offset already: it is sound.
            if (const auto offset = (*index)->offset_at(*position)) {
                found.file = opened;
                found.offset = *offset;
            }
            found.pack = pack.get();
            return found;
        }
        if (!found.wrong || found.index_refused) {
            found.wrong = std::move(why);
            found.index_refused = false;
        }
    }
    return found;
}

int refuse(const git_oid& id, const std::string& why) {
    return fail(fmt::format("the object {} cannot be read: {}", hex_of(id), why));
}

// Reads `id` (its content too with `data`): from a sound pack, else loose; else the refusal.
int read_any(ObjectStore& store, const git_oid* id, void** data, std::size_t* size, git_object_t* type) {
    const Lookup found = find_in_packs(store, *id);
    if (found.pack != nullptr) {
        // An entry stored whole is read here; a delta (and whatever does not read as its header
        // declares) by libgit2's reader of that pack, with its cache of delta bases.
        if (found.file != nullptr) {
            const int rc = data != nullptr ? read_whole_entry(&store.parent, *found.file, found.offset, data, size, type)
                                           : read_whole_entry_header(*found.file, found.offset, size, type);
            if (rc != GIT_PASSTHROUGH) return rc;
        }
        git_odb_backend* reader = found.pack->reader();
        const int rc = data != nullptr ? reader->read(data, size, type, reader, id) : reader->read_header(size, type, reader, id);
        if (rc == GIT_PASSTHROUGH || rc == GIT_ENOTFOUND)
            return refuse(*id, fmt::format("libgit2 does not find it in {}", found.pack->index_path()));
        return rc;
    }
    const int rc = read_loose_object(store.objects, &store.parent, id, type, size, data);
    if (rc != GIT_ENOTFOUND || !found.wrong) return rc;
    return refuse(*id, *found.wrong);
}

int read_object(void** data, std::size_t* size, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    return read_any(store_of(backend), id, data, size, type);
}

int read_object_header(std::size_t* size, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    return read_any(store_of(backend), id, nullptr, size, type);
}

// The one object whose id starts with the first `length` hex digits of `prefix`: 0 with it in
// `out`, GIT_ENOTFOUND, GIT_EAMBIGUOUS, or an error where an index that may hold one is refused.
int resolve_prefix(ObjectStore& store, const git_oid& prefix, std::size_t length, git_oid* out) {
    std::size_t found = 0;
    const auto add = [&](const git_oid& id) {
        if (found > 0 && git_oid_equal(&id, out)) return;
        if (found == 0) *out = id;
        ++found;
    };
    for (const auto& pack : store.packs->packs()) {
        const auto index = pack->index();
        if (!index)
            return fail(fmt::format("the short id {} cannot be resolved: {}", hex_of(prefix, length), index.error().why));
        git_oid first{};
        const std::size_t here = (*index)->find_prefix(prefix, length, &first, 2);
        if (here > 1) found = 2;
        if (here > 0) add(first);
        if (found > 1) break;
    }
    if (found < 2) {
        git_oid first{};
        const std::size_t here = find_loose_prefix(store.objects, prefix, length, &first, 2);
        if (here > 1) found = 2;
        if (here > 0) add(first);
    }
    if (found == 0) return GIT_ENOTFOUND;
    if (found > 1) {
        git_error_set_str(GIT_ERROR_ODB, fmt::format("the short id {} is ambiguous", hex_of(prefix, length)).c_str());
        return GIT_EAMBIGUOUS;
    }
    return 0;
}

int read_object_prefix(git_oid* out, void** data, std::size_t* size, git_object_t* type, git_odb_backend* backend,
                       const git_oid* prefix, std::size_t length) {
    auto& store = store_of(backend);
    git_oid id{};
    if (const int rc = resolve_prefix(store, *prefix, length, &id); rc < 0) return rc;
    const int rc = read_any(store, &id, data, size, type);
    if (rc == 0) *out = id;
    return rc;
}

int exists_prefix(git_oid* out, git_odb_backend* backend, const git_oid* prefix, std::size_t length) {
    return resolve_prefix(store_of(backend), *prefix, length, out);
}

// Whether a copy of `id` is listed: a sound index holding it, or its loose file.
int exists(git_odb_backend* backend, const git_oid* id) {
    auto& store = store_of(backend);
    for (const auto& pack : store.packs->packs()) {
        const auto index = pack->index();
        if (index && (*index)->position_of(*id)) return 1;
    }
    return ::access(loose_object_path(store.objects, *id).c_str(), F_OK) == 0 ? 1 : 0;
}

// Marks a packed object as wanted again, as git does before skipping a write of it.
int freshen(git_odb_backend* backend, const git_oid* id) {
    const Lookup found = find_in_packs(store_of(backend), *id);
    if (found.pack == nullptr || found.pack->reader()->freshen == nullptr) return GIT_ENOTFOUND;
    return found.pack->reader()->freshen(found.pack->reader(), id);
}

int refresh(git_odb_backend* backend) {
    store_of(backend).packs->refresh();
    return 0;
}

void free_store(git_odb_backend* backend) { delete &store_of(backend); }

}  // namespace

PackSet* pack_set_of(git_repository* repository) {
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repository) < 0) {
        git_error_clear();
        return nullptr;
    }
    PackSet* found = nullptr;
    for (std::size_t i = 0; i < git_odb_num_backends(odb) && found == nullptr; ++i) {
        git_odb_backend* backend = nullptr;
        if (git_odb_get_backend(&backend, odb, i) == 0 && backend->free == free_store) found = &*store_of(backend).packs;
    }
    git_odb_free(odb);  // the repository keeps the database, and with it the store
    return found;
}

git_odb_backend* new_object_store(std::string objects) {
    auto* store = new (std::nothrow) ObjectStore{};
    if (store == nullptr) return nullptr;
    if (git_odb_init_backend(&store->parent, GIT_ODB_BACKEND_VERSION) < 0) {
        delete store;
        return nullptr;
    }
    store->objects = std::move(objects);
    store->packs.emplace(store->objects);
    store->parent.read = read_object;
    store->parent.read_header = read_object_header;
    store->parent.read_prefix = read_object_prefix;
    store->parent.exists = exists;
    store->parent.exists_prefix = exists_prefix;
    store->parent.freshen = freshen;
    store->parent.refresh = refresh;
    store->parent.free = free_store;
    return &store->parent;
}

}  // namespace git_logic::objects
