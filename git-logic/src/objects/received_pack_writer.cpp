// The object database's pack writer: a fetch's pack is spooled and indexed by ReceivedPack; a
// thin pack, whose deltas name bases the repository holds, goes on whole to libgit2's indexer,
// which reads those bases from the repository and appends them.
#include <git2/sys/odb_backend.h>

#include <memory>
#include <new>
#include <string>

#include "object_backends.hpp"
#include "received_pack.hpp"

namespace git_logic::objects {

namespace {

// libgit2 sees just `parent`, and the casts in `writepack` and `free_writer` turn that pointer
// back into a Writer, so `parent` must stay the first member.
struct Writer {
    git_odb_backend parent;
    std::string pack_folder;
};

// One incoming pack. As in Writer, `parent` has to stay first for `writepack_of` to recover the
// whole object from the pointer libgit2 passes back.
struct Writepack {
    git_odb_writepack parent;
    git_odb* odb = nullptr;
    std::string pack_folder;
    git_indexer_progress_cb progress_cb = nullptr;
    void* progress_payload = nullptr;
    std::unique_ptr<ReceivedPack> pack;
};

Writepack& writepack_of(git_odb_writepack* w) { return *reinterpret_cast<Writepack*>(w); }

int append(git_odb_writepack* w, const void* data, size_t size, git_indexer_progress* stats) {
    // libgit2 is C code and calls this through a function pointer, so running out of memory is
    // turned into its own error and -1 rather than thrown through its frames.
    try {
        return writepack_of(w).pack->append(std::string_view(static_cast<const char*>(data), size), *stats);
    } catch (const std::bad_alloc&) {
        git_error_set_oom();
        return -1;
    }
}

// The spooled pack through libgit2's indexer, as it would have received it.
int index_with_libgit2(Writepack& self, git_indexer_progress* stats) {
    git_indexer_options options = GIT_INDEXER_OPTIONS_INIT;
    options.progress_cb = self.progress_cb;
    options.progress_cb_payload = self.progress_payload;
    git_indexer* indexer = nullptr;
    // Passing the object database is what lets the indexer look up bases that the pack itself
    // lacks.
    if (const int rc = git_indexer_new(&indexer, self.pack_folder.c_str(), 0, self.odb, &options); rc < 0) return rc;
    // Frees the indexer on each way out below, be it an error, an exception or a finished commit.
    const std::unique_ptr<git_indexer, void (*)(git_indexer*)> owned(indexer, git_indexer_free);
    // A non-zero result from the replay returns before the commit, so a pack fed only in part is
    // not committed.
    if (const int rc = self.pack->read_spooled(
            [&](std::string_view chunk) { return git_indexer_append(indexer, chunk.data(), chunk.size(), stats); });
        rc != 0)
        return rc;
    return git_indexer_commit(indexer, stats);
}

int commit(git_odb_writepack* w, git_indexer_progress* stats) {
    Writepack& self = writepack_of(w);
    try {
        ReceivedPack::Outcome outcome = ReceivedPack::Outcome::Indexed;
        // `outcome` is filled in by reference and means something only when the result is 0. Any
        // value but Indexed sends the spooled bytes through libgit2's indexer instead.
        if (const int rc = self.pack->commit(*stats, outcome); rc != 0) return rc;
        if (outcome == ReceivedPack::Outcome::Indexed) return 0;
        return index_with_libgit2(self, stats);
    } catch (const std::bad_alloc&) {
        git_error_set_oom();
        return -1;
    }
}

// Deletes through the full type, so the ReceivedPack and the folder string are destroyed along
// with `parent`.
void free_writepack(git_odb_writepack* w) { delete &writepack_of(w); }

int writepack(git_odb_writepack** out, git_odb_backend* backend, git_odb* odb, git_indexer_progress_cb progress_cb,
              void* progress_payload) {
    auto* self = new (std::nothrow) Writepack;
    if (self == nullptr) {
        git_error_set_oom();
        return -1;
    }
    self->parent.backend = backend;
    self->parent.append = append;
    self->parent.commit = commit;
    self->parent.free = free_writepack;
    self->odb = odb;
    self->pack_folder = reinterpret_cast<Writer*>(backend)->pack_folder;
    self->progress_cb = progress_cb;
    self->progress_payload = progress_payload;
    // Stays empty when the caller gave no callback. Otherwise the lambda copies the callback and
    // its payload, and hands the callback's return value back to ReceivedPack.
    ReceivedPack::Progress progress;
    if (progress_cb != nullptr)
        progress = [progress_cb, progress_payload](const git_indexer_progress& stats) {
            return progress_cb(&stats, progress_payload);
        };
    self->pack = std::make_unique<ReceivedPack>(self->pack_folder, std::move(progress));
    *out = &self->parent;
    return 0;
}

void free_writer(git_odb_backend* backend) { delete reinterpret_cast<Writer*>(backend); }

}  // namespace

// Returns null when memory runs out. Otherwise the backend is released through its `free` member,
// which deletes the whole Writer.
git_odb_backend* new_pack_writer(std::string objects) {
    auto* writer = new (std::nothrow) Writer;
    if (writer == nullptr) return nullptr;
    git_odb_init_backend(&writer->parent, GIT_ODB_BACKEND_VERSION);
    // No separator is added, so `objects` must end with one: "repo/objects/" gives
    // "repo/objects/pack", while "repo/objects" would give "repo/objectspack".
    writer->pack_folder = objects + "pack";
    writer->parent.writepack = writepack;
    writer->parent.free = free_writer;
    return &writer->parent;
}

}  // namespace git_logic::objects
