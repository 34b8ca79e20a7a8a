#include "git_logic/objects/object_readers.hpp"

#include <fstream>
#include <set>
#include <string>

#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include "object_backends.hpp"

namespace git_logic::objects {

namespace {

// How deep alternates of alternates are followed, as git does.
constexpr int kAlternateDepth = 5;
// libgit2 asks its backends in order of priority, highest first; alternates after all others.
constexpr int kStorePriority = 2;
constexpr int kWriterPriority = 1;

bool add_backend(git_odb* odb, git_odb_backend* backend, int priority, bool alternate) {
    if (backend == nullptr) return false;
    const int rc = alternate ? git_odb_add_alternate(odb, backend, priority) : git_odb_add_backend(odb, backend, priority);
    if (rc < 0) {
        backend->free(backend);
        return false;
    }
    return true;
}

// libgit2's own loose backend, kept for what only it does: writing loose objects. Every entry
// that reads is taken out, so that it never reads an object our store refused. A fetch's pack is
// written by our pack writer.
void keep_for_writing_only(git_odb_backend* backend) {
    backend->read = nullptr;
    backend->read_prefix = nullptr;
    backend->read_header = nullptr;
    backend->readstream = nullptr;
    backend->exists = nullptr;
    backend->exists_prefix = nullptr;
    backend->foreach = nullptr;
    backend->refresh = nullptr;
}

bool add_writers(git_odb* odb, const std::string& objects) {
    git_odb_backend* loose = nullptr;
    if (git_odb_backend_loose(&loose, objects.c_str(), -1, 0, 0, 0) < 0) return false;
    keep_for_writing_only(loose);
    if (!add_backend(odb, loose, kWriterPriority, false)) return false;
    return add_backend(odb, new_pack_writer(objects), kWriterPriority, false);
}

std::string as_folder(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// The alternates the objects folder `objects` names, as git reads them: a folder a line, a
// relative one from `objects`, blank lines and comments skipped; each followed to its own.
void add_alternates(git_odb* odb, const std::string& objects, int depth, std::set<std::string>& added) {
    if (depth >= kAlternateDepth) return;
    std::ifstream file(objects + "info/alternates");
    std::string line;
    while (std::getline(file, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string folder = as_folder(line[0] == '/' ? line : objects + line);
        if (!added.insert(folder).second) continue;
        if (add_backend(odb, new_object_store(folder), kStorePriority, true))
            add_alternates(odb, folder, depth + 1, added);
    }
}

bool install_readers(git_repository* repository) {
    git_buf path = GIT_BUF_INIT;
    if (git_repository_item_path(&path, repository, GIT_REPOSITORY_ITEM_OBJECTS) < 0) return false;
    const std::string objects = as_folder(std::string(path.ptr, path.size));
    git_buf_dispose(&path);
    git_odb* odb = nullptr;
    if (git_odb_new(&odb) < 0) return false;
    std::set<std::string> added{objects};
    const bool built = add_backend(odb, new_object_store(objects), kStorePriority, false) && add_writers(odb, objects);
    if (built) add_alternates(odb, objects, 0, added);
    const bool set = built && git_repository_set_odb(repository, odb) == 0;
    git_odb_free(odb);
    return set;
}

// The repository just opened or made at `*out`, with our readers in its object database: not one
// object is read past our checks, so without them it is freed and the call fails.
int with_readers(git_repository** out) {
    if (install_readers(*out)) return 0;
    const git_error* error = git_error_last();
    const std::string why = error != nullptr ? error->message : "out of memory";
    git_repository_free(*out);
    *out = nullptr;
    git_error_set_str(GIT_ERROR_ODB, ("the object readers cannot be set up: " + why).c_str());
    return GIT_ERROR;
}

}  // namespace

int open_repository_with_readers(git_repository** out, const char* path, unsigned int flags, const char* ceiling_dirs) {
    const int rc = git_repository_open_ext(out, path, flags, ceiling_dirs);
    return rc == 0 && out != nullptr && *out != nullptr ? with_readers(out) : rc;
}

int init_repository_with_readers(git_repository** out, const char* path, int bare, void*) {
    const int rc = git_repository_init(out, path, static_cast<unsigned>(bare));
    return rc == 0 ? with_readers(out) : rc;
}

}  // namespace git_logic::objects
